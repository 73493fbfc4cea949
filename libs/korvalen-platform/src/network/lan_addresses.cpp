/*
 * Lists the IPv4 addresses under which other machines on the local network may reach this one.
 * lan_addresses reads each interface address from the system, marking those on TUN devices with
 * the help of the link list, and passes them to a filter that makes no system calls. The filter
 * drops unsuitable entries and returns sorted, distinct name and address pairs. Addresses are
 * numbers in host byte order until the filter turns them into dotted text.
 */
#include "korvalen/platform/lan_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <tuple>

#include "korvalen/platform/io_error.h"
#include "korvalen/platform/network_links.h"
#include "korvalen/text/utf8.h"

namespace korvalen::platform {
namespace {

// Takes the address in host byte order, so the top byte is the first number of the dotted form.
// Private and public ranges both pass.
bool reachable_from_lan(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  if (address == 0 || address == 0xFFFFFFFFu) return false;
  if (first == 127) return false;                      // loopback
  if ((address >> 16) == ((169u << 8) | 254u)) return false;  // link-local
  if (first >= 224 && first <= 239) return false;      // multicast
  return true;
}

std::string dotted(std::uint32_t address) {
  // 0xC0A80105 becomes 192.168.1.5.
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The names of the TUN devices among the links; none when the links cannot be read.
std::vector<std::string> tun_device_names() {
  std::vector<std::string> names;
  auto links = list_network_links();
  if (!links) return names;
  for (NetworkLink& link : *links) {
    if (link.kind == "tun") names.push_back(std::move(link.name));
  }
  return names;
}

// An address's interface name is its link's, or a label "link:tag" for a further address.
std::string_view link_name_of(std::string_view interface) {
  // "tun0:1" gives "tun0"; without a colon, find returns npos and the whole name is kept.
  return interface.substr(0, interface.find(':'));
}

}  // namespace

std::vector<LanAddress> filter_lan_addresses(const std::vector<InterfaceAddress>& candidates) {
  std::vector<std::pair<std::string, std::uint32_t>> kept;
  for (const InterfaceAddress& candidate : candidates) {
    if (candidate.up && candidate.ipv4 && !candidate.tun && reachable_from_lan(candidate.address)) {
      kept.emplace_back(candidate.interface, candidate.address);
    }
  }
  // Sorting puts equal pairs side by side, which std::unique needs. Names sort as text, so eth10
  // comes before eth2, and addresses under one name sort by number.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<LanAddress> out;
  out.reserve(kept.size());
  for (const auto& [name, address] : kept) out.push_back({name, dotted(address)});
  return out;
}

Result<std::vector<InterfaceAddress>, std::string> read_interface_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return unexpected(IoError::from_errno(errno).to_string());
  // Frees the list on every return; raw stays valid for the loop because this owner outlives it.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  const std::vector<std::string> tun_devices = tun_device_names();
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also reports interfaces that have no address, with a null ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress item;
    item.interface = text::to_utf8_lossy(entry->ifa_name);
    item.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    // IPv6 entries stay in the result without a value in address; filter_lan_addresses drops them
    // by this flag.
    item.ipv4 = family == AF_INET;
    item.tun = std::find(tun_devices.begin(), tun_devices.end(), link_name_of(entry->ifa_name)) !=
               tun_devices.end();
    if (item.ipv4) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      item.address = ntohl(v4->sin_addr.s_addr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<LanAddress>, std::string> lan_addresses() {
  auto all = read_interface_addresses();
  if (!all) return unexpected(std::move(all).error());
  return filter_lan_addresses(*all);
}

}  // namespace korvalen::platform
