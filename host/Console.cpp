#include "Console.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "Text.h"

bool WriteAll(int fd, const void* data, size_t count)
{
    const char* at = (const char*)data;
    while (count > 0) {
        ssize_t n = write(fd, at, count);
        if (n > 0) {
            at += n;
            count -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else made the descriptor non-blocking: wait for room.
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}

void Note(const std::string& text)
{
    WriteAll(2, "plugin-host: " + Escape(text) + "\n");
}
