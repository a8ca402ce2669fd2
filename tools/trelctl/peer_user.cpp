// Who owns the peer's socket (peer_user.hpp).
#include "tools/trelctl/peer_user.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace trelctl {

namespace {

// Both addresses stay in network byte order, as the socket calls fill them.
struct Ends {
    sockaddr_in local{};
    sockaddr_in peer{};
};

// Fails for an unconnected socket, which has no peer name, and for one of another family, IPv6
// included, so both lookups can rely on the sockaddr_in fields.
std::optional<Ends> ends_of(int fd) {
    Ends e;
    socklen_t n = sizeof e.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&e.local), &n) != 0 ||
        e.local.sin_family != AF_INET)
        return std::nullopt;
    // getsockname has overwritten n with the length it wrote, so it is set again to the room in
    // the second buffer.
    n = sizeof e.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&e.peer), &n) != 0 ||
        e.peer.sin_family != AF_INET)
        return std::nullopt;
    return e;
}

// Closes the netlink socket on each return path of the lookup; -1 means none was opened.
struct NetlinkFd {
    int fd = -1;
    ~NetlinkFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The whole text must be hexadecimal digits: empty text, trailing characters and values over 32
// bits fail.
bool hex_field(std::string_view text, std::uint32_t &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" as printed by the kernel: the address as the native value of its network-order
// bytes, the port in host order.
bool address_field(std::string_view text, std::uint32_t &addr, std::uint16_t &port) {
    std::size_t colon = text.find(':');
    std::uint32_t p = 0;
    if (colon == std::string_view::npos || !hex_field(text.substr(0, colon), addr) ||
        !hex_field(text.substr(colon + 1), p) || p > 0xffff)
        return false;
    port = static_cast<std::uint16_t>(p);
    return true;
}

} // namespace

std::optional<uid_t> tcp_peer_user_by_netlink(int fd) {
    std::optional<Ends> e = ends_of(fd);
    if (!e)
        return std::nullopt;
    NetlinkFd nl;
    nl.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl.fd < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the request asks for one exact socket, not for a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2 &r = message.request;
    r.sdiag_family = AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // The peer's socket: its own end is the connection's remote one.
    r.id.idiag_sport = e->peer.sin_port;
    r.id.idiag_dport = e->local.sin_port;
    r.id.idiag_src[0] = e->peer.sin_addr.s_addr;
    r.id.idiag_dst[0] = e->local.sin_addr.s_addr;
    // The peer's socket cookie is not known here, so the kernel is told to match on addresses and
    // ports alone.
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do
        got = ::recv(nl.fd, reply, sizeof reply, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return std::nullopt;
    int left = static_cast<int>(got);
    for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        // The length is checked before the payload is read as an inet_diag_msg, so a short message
        // is not read past its end.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt; // NLMSG_ERROR: no such socket, or the lookup is not allowed
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // All four ends must match. A listener on the same port has no remote end, so its owner
        // cannot be taken for the peer's.
        if (m->id.idiag_sport != e->peer.sin_port || m->id.idiag_dport != e->local.sin_port ||
            m->id.idiag_src[0] != e->peer.sin_addr.s_addr ||
            m->id.idiag_dst[0] != e->local.sin_addr.s_addr)
            continue;
        // A socket without an inode is a time-wait entry: it has no owner to tell.
        if (m->idiag_inode == 0)
            return std::nullopt;
        return static_cast<uid_t>(m->idiag_uid);
    }
    return std::nullopt;
}

std::optional<uid_t> peer_user_in_proc_net_tcp(std::string_view table, std::uint32_t peer_addr,
                                               std::uint16_t peer_port, std::uint32_t local_addr,
                                               std::uint16_t local_port) {
    // The table's ports parse to host order, so the wanted ones are converted once. Addresses are
    // compared unconverted, since the table prints their native value.
    const std::uint16_t want_peer_port = ntohs(peer_port);
    const std::uint16_t want_local_port = ntohs(local_port);
    // `at` stays on the line feed before the next line to read. The empty rest after a final line
    // feed yields no fields and ends the loop.
    std::size_t at = table.find('\n'); // the heading
    while (at != std::string_view::npos && at < table.size()) {
        std::size_t end = table.find('\n', at + 1);
        std::string_view line = table.substr(
            at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        // Moved on before the checks below, because each `continue` relies on it to reach the next
        // line.
        at = end;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::string_view field[10];
        std::size_t n = 0, i = 0;
        // A run of spaces is one separator. Splitting stops at the tenth field, the inode (index
        // 9); the uid is index 7.
        while (n < 10 && i < line.size()) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ')
                ++i;
            if (i > start)
                field[n++] = line.substr(start, i - start);
        }
        if (n < 10)
            continue;
        std::uint32_t own_addr = 0, remote_addr = 0;
        std::uint16_t own_port = 0, remote_port = 0;
        if (!address_field(field[1], own_addr, own_port) ||
            !address_field(field[2], remote_addr, remote_port))
            continue;
        if (own_addr != peer_addr || own_port != want_peer_port || remote_addr != local_addr ||
            remote_port != want_local_port)
            continue;
        std::uint32_t uid = 0;
        auto [uid_end, uid_ec] =
            std::from_chars(field[7].data(), field[7].data() + field[7].size(), uid);
        // Once the ends match, an unreadable uid ends the search without an owner; no further line
        // is tried.
        if (uid_ec != std::errc() || uid_end != field[7].data() + field[7].size())
            return std::nullopt;
        if (field[9] == "0")
            return std::nullopt; // a time-wait entry
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_user_by_proc(int fd) {
    std::optional<Ends> e = ends_of(fd);
    if (!e)
        return std::nullopt;
    std::ifstream in("/proc/net/tcp");
    if (!in)
        return std::nullopt;
    std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return peer_user_in_proc_net_tcp(table, e->peer.sin_addr.s_addr, e->peer.sin_port,
                                     e->local.sin_addr.s_addr, e->local.sin_port);
}

// Any empty netlink answer leads to the table, not just a missing netlink, so a peer unknown to
// both costs a read of the whole table.
std::optional<uid_t> tcp_peer_user(int fd) {
    if (std::optional<uid_t> uid = tcp_peer_user_by_netlink(fd))
        return uid;
    return tcp_peer_user_by_proc(fd);
}

} // namespace trelctl
