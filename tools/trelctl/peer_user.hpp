// Who is at the other end of a TCP connection on this machine. For a loopback connection both
// ends are sockets of this kernel, and the kernel tells the owner of the peer's socket: through
// sock_diag (netlink), or /proc/net/tcp where netlink is not there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace trelctl {

// The user owning the socket at the other end of the connected IPv4 TCP socket `fd`; nothing
// when the kernel does not know it: the peer is not on this machine, or its end has no socket
// file (closed already, a time-wait entry; or a connection its listener has not accepted yet).
// Reads nothing from `fd`.
std::optional<uid_t> tcp_peer_user(int fd);

// The owner of the socket whose own address is `peer_addr:peer_port` and whose remote end is
// `local_addr:local_port` in the text of /proc/net/tcp (addresses and ports in network byte
// order, as in sockaddr_in); nothing when no line with an inode has them.
std::optional<uid_t> peer_user_in_proc_net_tcp(std::string_view table, std::uint32_t peer_addr,
                                               std::uint16_t peer_port, std::uint32_t local_addr,
                                               std::uint16_t local_port);

// The same lookup through sock_diag alone, and through /proc/net/tcp alone (for tests that each
// way gives the same owner).
std::optional<uid_t> tcp_peer_user_by_netlink(int fd);
std::optional<uid_t> tcp_peer_user_by_proc(int fd);

} // namespace trelctl
