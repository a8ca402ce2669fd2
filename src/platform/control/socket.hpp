// Device control's socket: `trelctl` talks to the running trel of a device folder over a Unix
// socket in that folder. One request per connection, a line of JSON (verbs.hpp), and one reply
// line. The socket (control.sock, mode 0600) is made by trel and removed when it exits; only
// processes of trel's own user are served. A device folder whose path is too long for a socket
// address still works: both ends reach the socket through the folder's descriptor
// (/proc/self/fd/N/control.sock), which is short.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace trel::platform::control {

inline constexpr const char *kSocketName = "control.sock";
inline constexpr const char *kLockName = "control.lock";
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxClients = 128;
// How long a client may take to send its request, and the main thread to answer it.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};

// What the server and the client share.
namespace socket_detail {

// The socket's address through the folder's descriptor: short whatever the folder's path.
bool socket_address(int dir_fd, sockaddr_un &address);

// "what: the errno text".
std::string errno_text(const char *what);

// A descriptor closed with its owner.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset();
    explicit operator bool() const { return fd >= 0; }
};

} // namespace socket_detail

} // namespace trel::platform::control
