/*
 * Reads links and IPv4 routes from the kernel over rtnetlink. Each query fills a Request and
 * passes its header to exchange, which opens a socket of its own, sends the message and hands the
 * answers to a visitor. The visitors use read_link or route_output to copy what they need out of
 * the attribute lists. Requests with the dump flag collect many answers, while the single route
 * lookup stops at the first.
 */
#include "korvalen/platform/network_links.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/utf8.h"

// The rtnetlink access macros (NLMSG_DATA, RTA_NEXT …) are C casts, and NLMSG_OK compares a
// length of each signedness.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace korvalen::platform {
namespace {

using MessageVisitor = std::function<void(const nlmsghdr&)>;

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ")";
}

// Header, body and attributes lie one after another as they are sent. nlmsg_len decides how much
// of this goes out, so unused attribute space stays behind.
template <typename Body>
struct Request {
  nlmsghdr header;
  Body body;
  std::array<char, 64> attributes;
};

// The header must sit at the start of a Request with room left in attributes, as the new attribute
// is written past the current end. After an rtmsg the length is 16 + 12 = 28; a 4-byte value adds
// an 8-byte attribute and makes it 36.
void add_u32_attribute(nlmsghdr& header, unsigned short type, std::uint32_t value) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + NLMSG_ALIGN(header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = RTA_LENGTH(sizeof value);
  std::memcpy(RTA_DATA(attribute), &value, sizeof value);
  header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Sends one request and hands every answer message to `visit` until the dump ends or the single
// answer arrived. An NLMSG_ERROR with a code is the failure.
Result<void, std::string> exchange(nlmsghdr& request, const MessageVisitor& visit) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return unexpected(errno_text("netlink socket", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A fixed number is enough, since the socket carries just this one request.
  request.nlmsg_seq = 1;
  if (::sendto(socket.get(), &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return unexpected(errno_text("netlink send", errno));
  }
  // NLM_F_DUMP consists of two bits, so both are compared; a plain non-zero test would also accept
  // a request with one of them.
  const bool dump = (request.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::array<char, 32768> buffer{};
  // A dump may arrive in several datagrams, each holding several messages. The next receive
  // overwrites the buffer, so a visitor must copy what it wants to keep.
  for (;;) {
    const ssize_t length = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text("netlink receive", errno));
    }
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // An error message with code 0 is an acknowledgement. Failures carry a negated errno,
        // hence the sign change below.
        if (error->error == 0) return {};
        return unexpected(errno_text("netlink", -error->error));
      }
      visit(*message);
      if (!dump) return {};
    }
  }
}

// A string attribute as text: it ends at its terminator or its payload, whichever comes first, and
// an interface name may hold any bytes but '/' and white space.
std::string attribute_text(const rtattr& attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(&attribute));
  return text::to_utf8_lossy(std::string_view(data, ::strnlen(data, RTA_PAYLOAD(&attribute))));
}

NetworkLink read_link(const nlmsghdr& message) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
  NetworkLink link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  // RTA_NEXT lowers this count as it advances, and RTA_OK stops the walk when the rest is too
  // short for an attribute.
  int length = static_cast<int>(IFLA_PAYLOAD(&message));
  for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == IFLA_IFNAME) {
      link.name = attribute_text(*attribute);
    } else if (attribute->rta_type == IFLA_LINKINFO) {
      // The kind is nested one level deeper, so the payload of this attribute is walked as a list
      // with its own remaining length. A link without this attribute keeps an empty kind.
      int inner = static_cast<int>(RTA_PAYLOAD(attribute));
      for (auto* nested = static_cast<rtattr*>(RTA_DATA(attribute)); RTA_OK(nested, inner);
           nested = RTA_NEXT(nested, inner)) {
        if (nested->rta_type == IFLA_INFO_KIND) {
          link.kind = attribute_text(*nested);
        }
      }
    }
  }
  return link;
}

// The output interface of an IPv4 route message, 0 when it has none (multipath, unreachable).
int route_output(const nlmsghdr& message) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  int length = static_cast<int>(RTM_PAYLOAD(&message));
  for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_OIF) {
      int index = 0;
      // Copied rather than read through a cast pointer, which avoids relying on the payload's
      // alignment and type.
      std::memcpy(&index, RTA_DATA(attribute), sizeof index);
      return index;
    }
  }
  return 0;
}

}  // namespace

// Needs both the administrative state and a lower layer that is up, so an enabled port without a
// carrier is not up.
bool NetworkLink::up() const { return (flags & IFF_UP) && (flags & IFF_LOWER_UP); }

Result<std::vector<NetworkLink>, std::string> list_network_links() {
  Request<ifinfomsg> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.ifi_family = AF_UNSPEC;
  std::vector<NetworkLink> links;
  KV_TRY_VOID(exchange(request.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type == RTM_NEWLINK) links.push_back(read_link(message));
  }));
  return links;
}

// A link that is missing or not up gives Down with index 0. If the list itself cannot be read, the
// result is a default LinkStatus instead.
LinkStatus link_status(std::string_view name) {
  auto links = list_network_links();
  if (!links) return {};
  const auto found = std::find_if(links->begin(), links->end(),
                                  [&](const NetworkLink& link) { return link.name == name; });
  if (found == links->end() || !found->up()) return {LinkState::Down, 0};
  return {LinkState::Up, found->index};
}

Result<int, std::string> route_interface_towards(std::uint32_t ipv4) {
  Request<rtmsg> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.rtm_family = AF_INET;
  // All 32 bits of the destination count: the lookup is for one host, not a network.
  request.body.rtm_dst_len = 32;
  // The caller passes host byte order, while the kernel expects network order.
  add_u32_attribute(request.header, RTA_DST, htonl(ipv4));
  int index = 0;
  KV_TRY_VOID(exchange(request.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type == RTM_NEWROUTE) index = route_output(message);
  }));
  // Interface indexes start at 1, so 0 can stand for an answer without an output interface.
  if (index == 0) return unexpected(std::string("route lookup: no output interface"));
  return index;
}

Result<std::vector<int>, std::string> default_route_interfaces() {
  Request<rtmsg> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.rtm_family = AF_INET;
  std::vector<int> indexes;
  KV_TRY_VOID(exchange(request.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    // A prefix length of 0 matches every destination, which makes the route a default route.
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0) return;
    const int index = route_output(message);
    // Two default routes through the same interface, for example with different metrics, yield one
    // index. The order of the kernel's answers is kept.
    if (index != 0 && std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
      indexes.push_back(index);
    }
  }));
  return indexes;
}

}  // namespace korvalen::platform
