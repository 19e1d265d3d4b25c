/*
 * Tries out the certificate and then the private key, and turns the first fault found into one
 * message that names the option and the path. Both files go through the same check, where a flag
 * adds the permission and encryption tests for the key. When both are bad, only the certificate's
 * fault is reported.
 */
#include "ClientCertificate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens path to read, as TLS will later, and says what is wrong with it, or "".
std::string Fault(const std::string& path, bool secret)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "cannot open it: " + std::string(strerror(errno));
    struct stat info;
    std::string reason;
    // The first fault found wins. fstat looks at the opened file, even if path is replaced
    // meanwhile. Group access is not tested: a key of mode 0640 passes, one of 0644 is refused.
    if (fstat(fd, &info) != 0) reason = strerror(errno);
    else if (!S_ISREG(info.st_mode)) reason = "not a regular file";
    else if (secret && (info.st_mode & (S_IROTH | S_IWOTH)))
        reason = "others may read or write this private key (chmod o-rw " + path + ")";
    else if (info.st_size == 0) reason = "it is empty";
    if (reason.empty() && secret) {
        // PEM marks an encrypted key in its header, and plugin-host takes no passphrase.
        char head[4096];
        ssize_t n = read(fd, head, sizeof head);
        // A failed read must be caught first, since -1 cast to size_t would be an enormous length.
        if (n < 0) reason = strerror(errno);
        else if (std::string(head, (size_t)n).find("ENCRYPTED") != std::string::npos)
            reason = "the key is encrypted, and plugin-host takes no passphrase: decrypt it "
                     "(openssl pkey -in KEY -out PLAIN) into a file only it may read";
    }
    close(fd);
    return reason;
}

}  // namespace

bool CheckClientCertificate(const std::string& certFile, const std::string& keyFile,
                            std::string* error)
{
    std::string reason = Fault(certFile, false);
    if (!reason.empty()) {
        *error = "--mqtt-certfile: " + certFile + ": " + reason;
        return false;
    }
    reason = Fault(keyFile, true);
    if (!reason.empty()) {
        *error = "--mqtt-keyfile: " + keyFile + ": " + reason;
        return false;
    }
    return true;
}
