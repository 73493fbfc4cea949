/*
 * Keeps one process-wide TUN device in line with the configuration, under a lock held for the
 * whole change. A call first settles the cases where nothing is made: no TUN wanted, a configured
 * error, another engine kind, or the machine's own network. Otherwise it keeps the running device
 * when the name matches, or closes it and builds a new one by ioctls whose order matters. The open
 * descriptor carries the device's lifetime, so dropping it is the whole teardown.
 */
#include "tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::test_engine {
namespace {

using platform::UniqueFd;

constexpr const char* kDefaultDevice = "Meta";
constexpr const char* kAddress = "198.18.0.1";
constexpr const char* kNetmask = "255.255.255.252";

std::mutex device_mutex;
UniqueFd device;          // guarded by device_mutex
std::string device_name;  // guarded by device_mutex

// The device and inode numbers of the /proc entry identify a namespace: two processes share it
// when both numbers match.
std::optional<std::pair<dev_t, ino_t>> network_namespace_of(const std::string& pid) {
  struct stat namespace_file {};
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &namespace_file) != 0) return std::nullopt;
  return std::make_pair(namespace_file.st_dev, namespace_file.st_ino);
}

std::optional<std::string> parent_of(const std::string& pid) {
  std::ifstream stat_file("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The program name stands in parentheses and may itself hold blanks and parentheses, so the
  // fields are counted from the last one: "42 (a (b) c) S 7" leaves " S 7", hence state S and
  // parent 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  std::string parent;
  // A parent of 0 means there is none to be seen from here, which ends the walk up.
  if (!(fields >> state >> parent) || parent == "0") return std::nullopt;
  return parent;
}

// A namespace some ancestor of this process is not in: one a test made below the machine's own.
// pid 1's namespace may be unreadable even to root, so the ancestors that can be read decide;
// when none differs, the namespace counts as the machine's.
bool in_private_network_namespace() {
  const auto own = network_namespace_of("self");
  if (!own) return false;
  std::optional<std::string> ancestor = parent_of("self");
  for (int depth = 0; ancestor && depth < 64; ++depth) {
    const auto theirs = network_namespace_of(*ancestor);
    if (theirs && *theirs != *own) return true;
    ancestor = parent_of(*ancestor);
  }
  return false;
}

// Reads errno before doing anything else, so it must be called straight after the failed step.
// EPERM at "create device" gives "configure tun interface: create device: operation not
// permitted".
std::string failure(const char* step) {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string("configure tun interface: ") + step + ": " + text;
}

sockaddr ipv4(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &address.sin_addr);
  sockaddr out{};
  std::memcpy(&out, &address, sizeof address);
  return out;
}

Result<UniqueFd, std::string> make_device(const std::string& name, bool link_up, bool route) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun.valid()) return unexpected(failure("open /dev/net/tun"));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request is zeroed and at most 15 characters are copied, so the name stays terminated; a
  // longer one is cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) return unexpected(failure("create device"));
  const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.valid()) return unexpected(failure("socket"));
  // Address, netmask and flags share one union inside ifreq, so each assignment overwrites the
  // last, while the name beside it stays.
  request.ifr_addr = ipv4(kAddress);
  if (::ioctl(control.get(), SIOCSIFADDR, &request) != 0) return unexpected(failure("address"));
  request.ifr_netmask = ipv4(kNetmask);
  if (::ioctl(control.get(), SIOCSIFNETMASK, &request) != 0) return unexpected(failure("netmask"));
  if (!link_up) return tun;
  // The union now holds the netmask, so the current flags are fetched before IFF_UP is added to
  // them.
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return unexpected(failure("flags"));
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return unexpected(failure("up"));
  if (!route) return tun;
  rtentry entry{};
  entry.rt_dst = ipv4("0.0.0.0");
  entry.rt_genmask = ipv4("0.0.0.0");
  entry.rt_flags = RTF_UP;
  // A pointer into `request`, which therefore has to outlive the ioctl.
  entry.rt_dev = request.ifr_name;
  if (::ioctl(control.get(), SIOCADDRT, &entry) != 0) return unexpected(failure("default route"));
  return tun;
}

}  // namespace

Result<bool, std::string> apply_tun(const EngineConfig& config, const Behaviour& behaviour) {
  std::lock_guard lock(device_mutex);
  if (!config.tun_wanted) {
    device = UniqueFd();
    device_name.clear();
    return false;
  }
  if (behaviour.tun_error) return unexpected(*behaviour.tun_error);
  // Only mihomo's TUN is made for real: the client runs TUN capture with mihomo alone.
  const bool private_network = behaviour.private_network || in_private_network_namespace();
  if (config.kind != EngineKind::Mihomo || !private_network) {
    if (behaviour.tun_starts) return true;
    return unexpected(std::string("configure tun interface: operation not permitted"));
  }
  const auto device_key = config.tun.find("device");
  std::string name = device_key != config.tun.end() && device_key->is_string()
                         ? device_key->get<std::string>()
                         : std::string();
  if (name.empty()) name = kDefaultDevice;
  const auto route_key = config.tun.find("auto-route");
  const bool route =
      route_key == config.tun.end() || !route_key->is_boolean() || route_key->get<bool>();
  // The name decides whether the running device is kept, so a repeated call does not interrupt it.
  if (device.valid() && device_name == name) return true;
  // The old device goes with its address and route before the new one is set up. If that fails,
  // `device` stays empty and the next call tries again.
  device = UniqueFd();
  auto made = make_device(name, behaviour.tun_link_up, route);
  if (!made) return unexpected(std::move(made).error());
  device = std::move(*made);
  device_name = name;
  return true;
}

}  // namespace korvalen::test_engine
