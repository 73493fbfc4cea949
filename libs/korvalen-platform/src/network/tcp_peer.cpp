#include "korvalen/platform/tcp_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "korvalen/platform/unique_fd.h"

// The netlink access macros (NLMSG_DATA, NLMSG_NEXT …) are C casts, and NLMSG_OK compares a
// length of each signedness.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace korvalen::platform {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The port and address bytes of an IPv4 or IPv6 socket address, as inet_diag wants them.
void copy_endpoint(const sockaddr_storage& address, __be16& port, __be32 (&bytes)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    bytes[0] = v4.sin_addr.s_addr;
    return;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  port = v6.sin6_port;
  std::memcpy(bytes, &v6.sin6_addr, sizeof v6.sin6_addr);
}

}  // namespace

Result<uid_t, IoError> tcp_peer_uid(int connected) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  const int family = local.ss_family;
  if (family != peer.ss_family || (family != AF_INET && family != AF_INET6)) {
    return unexpected(IoError::invalid_input("not a TCP connection"));
  }

  // The client's socket: its own address is our peer's, its remote one ours.
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  copy_endpoint(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  copy_endpoint(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return unexpected(IoError::from_errno(errno));
  // The kernel answers at once; the limit only keeps a broken netlink from holding the caller.
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return unexpected(IoError::from_errno(errno));
  }
  std::array<char, 8192> buffer{};
  ssize_t length = 0;
  do {
    length = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
  } while (length < 0 && errno == EINTR);
  if (length < 0) return unexpected(IoError::from_errno(errno));

  int remaining = static_cast<int>(length);
  for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(answer, remaining);
       answer = NLMSG_NEXT(answer, remaining)) {
    if (answer->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
      return unexpected(IoError::from_errno(error->error == 0 ? ENOENT : -error->error));
    }
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
    // The lookup falls back to a listener on the client's port when the client's socket is
    // gone; a TIME-WAIT entry and an orphaned socket carry no owner (no inode, uid 0).
    if (found->idiag_state == TCP_LISTEN || found->idiag_inode == 0 ||
        found->id.idiag_sport != message.request.id.idiag_sport ||
        found->id.idiag_dport != message.request.id.idiag_dport) {
      break;
    }
    return static_cast<uid_t>(found->idiag_uid);
  }
  return unexpected(IoError::from_errno(ENOENT));
}

}  // namespace korvalen::platform
