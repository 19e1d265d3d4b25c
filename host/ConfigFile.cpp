/*
 * Loads a config file into memory in blocks and then scans the text line by line. The file's kind
 * is settled on the open descriptor before the first read, and its size is watched while reading.
 * The text scan needs no file, so it can be used alone on text that came from elsewhere. The
 * caller's text is replaced only once every check has passed.
 */
#include "ConfigFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

bool CheckConfigText(const std::string& path, const std::string& text, std::string* error)
{
    size_t line = 1, start = 0;
    // i runs up to size() itself, so a last line without '\n' is measured like the others.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == 0) {
            *error = path + ":" + std::to_string(line) + ": a zero byte: this is not a text file";
            return false;
        }
        if (i == text.size() || text[i] == '\n') {
            // i - start is the length without the '\n', but a '\r' before it counts: 4096
            // characters pass, 4097 are refused.
            if (i - start > kConfigMaxLine) {
                *error = path + ":" + std::to_string(line) + ": the line is longer than " +
                         std::to_string((int)kConfigMaxLine) + " characters";
                return false;
            }
            ++line;
            start = i + 1;
        }
    }
    return true;
}

bool ReadConfigFile(const std::string& path, std::string* text, std::string* error)
{
    // Non-blocking, so that opening a FIFO with no writer cannot hang; checked below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        // The message is built before close, which may change errno.
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "cannot read " + path + ": it is " + KindOf(info.st_mode) + ", not a regular file";
        close(fd);
        return false;
    }
    std::string read;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no error: the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        read.append(buffer, (size_t)n);
        // Checked after each block, so a file that grows while being read is stopped too, at most
        // one buffer past the limit. Exactly 1048576 bytes still pass.
        if (read.size() > kConfigMaxBytes) {
            *error = "cannot read " + path + ": it is larger than 1 MiB, too large for a config";
            close(fd);
            return false;
        }
    }
    close(fd);
    if (!CheckConfigText(path, read, error)) return false;
    *text = read;
    return true;
}
