/*
 * Opens the file once, judges it through the open descriptor, and cuts its text down to the first
 * line. The first fault found fills the reason, and the later checks run only while that is empty.
 */
#include "PasswordFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the
    // regular-file check could refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "--mqtt-password-file: cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    std::string reason;
    if (fstat(fd, &info) != 0) reason = strerror(errno);
    else if (!S_ISREG(info.st_mode)) reason = "not a regular file";
    else if (info.st_mode & (S_IROTH | S_IWOTH))
        reason = "others may read or write it (chmod o-rw " + path + ")";
    else if (info.st_size > 4096) reason = "larger than 4 KiB";
    std::string text;
    if (reason.empty()) {
        char buffer[4097];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) reason = strerror(errno);
        else text.assign(buffer, (size_t)n);
    }
    close(fd);
    // Either character ends the line, so "abc\r\nxyz" gives "abc"; text with neither is kept
    // whole.
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    if (reason.empty() && text.empty()) reason = "its first line is empty";
    if (reason.empty() && text.find('\0') != std::string::npos) reason = "it holds a zero byte";
    if (!reason.empty()) {
        *error = "--mqtt-password-file: " + path + ": " + reason;
        return false;
    }
    *password = text;
    return true;
}
