/*
 * Builds the short socket address that goes through the folder's open descriptor, and holds the
 * errno text and descriptor closing.
 */
#include "platform/control/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trel::platform::control::socket_detail {

bool socket_address(int dir_fd, sockaddr_un &address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd,
                          kSocketName);
    // snprintf returns the length it needed, 28 for descriptor 7; a length that fills sun_path or
    // more means the path was cut.
    return n > 0 && static_cast<std::size_t>(n) < sizeof address.sun_path;
}

std::string errno_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void Fd::reset() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace trel::platform::control::socket_detail
