/*
 * Finds which local user owns the client end of an accepted IPv4 TCP connection by asking the
 * kernel's sock_diag netlink interface for that one socket. The connection's own and peer
 * addresses become the query's destination and source, and each entry of the answer is checked
 * against them before its uid is returned.
 */
#include "http/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::service {
namespace {

// Closes the netlink socket on every return path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<uid_t> loopback_peer_owner(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  // Only AF_INET is handled, and a failure of either call gives no owner.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.sin_family != AF_INET ||
      peer.sin_family != AF_INET) {
    return std::nullopt;
  }

  FdCloser diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;

  // The client's socket seen from its own side: its source is our peer, its destination us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state bit is set, so the socket is matched in whatever state it is in.
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  std::memcpy(query.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(query.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  // No cookie is given: the kernel looks the socket up by addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  // A send or receive cut short by a signal is retried; any other failure gives no owner.
  do {
    sent = ::sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;

  alignas(nlmsghdr) char reply[8192];
  ssize_t got;
  do {
    got = ::recv(diag.fd, reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;

  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // An error reply, or the end of the dump before a matching entry, means the kernel reported no
    // such socket.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the very socket asked for: its addresses and ports must be the connection's.
    if (msg->id.idiag_sport != peer.sin_port || msg->id.idiag_dport != local.sin_port ||
        std::memcmp(msg->id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr) != 0 ||
        std::memcmp(msg->id.idiag_dst, &local.sin_addr, sizeof local.sin_addr) != 0) {
      continue;
    }
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace kestro::service
