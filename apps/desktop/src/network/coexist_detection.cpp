/*
 * Works in two stages. gather_coexist_facts takes a snapshot of processes, links and default
 * routes from the system, and detect_coexistence turns such a snapshot into findings without
 * looking at the system again, so it can be given hand-made facts. Each finding comes from one
 * collector over the facts, which filters, leaves out our own entries and returns display text; an
 * empty result adds no finding. Comparisons are made on lower-cased copies, while the text shown
 * keeps its original case.
 */
#include "network/coexist_detection.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

// Must stay in lower case, because it is searched for in text that lower_ascii has already
// converted.
constexpr std::string_view kOwnMarker = "korvalen";
constexpr std::string_view kEntrySeparator = " | ";

// Changes just A to Z and leaves other bytes alone, so UTF-8 sequences survive and the locale has
// no influence.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Looks at the image and the command line but not at the unit, which service_entries tests on its
// own.
bool is_ours(const ProcessFacts& process) {
  return contains(lower_ascii(process.image), kOwnMarker) ||
         contains(lower_ascii(process.command_line), kOwnMarker);
}

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) text += kEntrySeparator;
    text += entry;
  }
  return text;
}

std::vector<std::string> core_entries(const CoexistFacts& facts) {
  std::vector<std::string> entries;
  for (const ProcessFacts& process : facts.processes) {
    const std::string name = lower_ascii(process.image);
    // Any name containing "clash" counts, which takes in clients such as "clash-verge", while the
    // other two names must match in full.
    if (!contains(name, "clash") && name != "sing-box" && name != "mihomo") continue;
    if (is_ours(process)) continue;
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const std::string& entry) { return contains(entry, name); });
    if (!known) entries.push_back(process.image);
  }
  return entries;
}

std::vector<std::string> service_entries(const CoexistFacts& facts) {
  std::vector<std::string> entries;
  for (const ProcessFacts& process : facts.processes) {
    if (process.unit.empty() || is_ours(process)) continue;
    const std::string unit = lower_ascii(process.unit);
    if (!contains(unit, "clash") && !contains(unit, "sing-box")) continue;
    // Still needed after is_ours: a unit can carry our name while the program it runs shows it in
    // neither its image nor its command line.
    if (contains(unit, kOwnMarker)) continue;
    // Several processes of one service share a unit, so the comparison of whole names keeps it to
    // one entry.
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
      return lower_ascii(entry) == unit;
    });
    if (!known) entries.push_back(process.unit);
  }
  return entries;
}

bool is_tunnel_link(const platform::NetworkLink& link) {
  if (link.kind == "tun" || link.kind == "wireguard") return true;
  // The space keeps a word from being formed across the border of name and kind. The search also
  // catches links whose name alone tells, such as "tap0".
  const std::string text = lower_ascii(link.name + " " + link.kind);
  for (const std::string_view word : {"wintun", "tap", "wireguard", "openvpn", "tunnel"}) {
    if (contains(text, word)) return true;
  }
  return false;
}

std::vector<std::string> link_entries(const CoexistFacts& facts) {
  std::vector<std::string> entries;
  for (const platform::NetworkLink& link : facts.links) {
    if (!(link.flags & IFF_UP) || !is_tunnel_link(link)) continue;
    const std::string text = lower_ascii(link.name + " " + link.kind);
    // A Tailscale link that is merely up is no conflict here; it is reported through
    // tailscale_holds_default_route when it carries the default route.
    if (contains(text, "tailscale") || contains(text, kOwnMarker)) continue;
    entries.push_back(link.name + "（" + link.kind + "）");
  }
  return entries;
}

bool tailscale_holds_default_route(const CoexistFacts& facts) {
  // rfind with position 0 is a prefix test, so "tailscale0" matches and "my-tailscale" does not.
  return std::any_of(
      facts.default_route_links.begin(), facts.default_route_links.end(),
      [](const std::string& name) { return lower_ascii(name).rfind("tailscale", 0) == 0; });
}

// Picks the process directories out of /proc: the whole name has to be a number, so "self" and
// "12a" are refused, and so are 0 and a value too large for 32 bits.
std::optional<std::uint32_t> pid_of(const std::string& name) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

// The unit of the systemd service the process runs in: the last ".service" component of its
// cgroup path.
std::string service_unit(std::uint32_t pid) {
  auto text = platform::read_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return {};
  std::string unit;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find_first_of("/\n", start);
    if (end == std::string::npos) end = text->size();
    const std::string_view part(text->data() + start, end - start);
    if (part.size() > 8 && part.substr(part.size() - 8) == ".service") unit = part;
    start = end + 1;
  }
  return unit;
}

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
  ProcessFacts facts;
  if (auto executable = platform::process_executable(pid)) {
    facts.image = executable->filename().string();
  } else {
    // Fallback when the executable cannot be determined. The kernel ends comm with a line feed and
    // keeps at most 15 characters of the name, so longer names arrive cut. If comm cannot be read
    // either, for instance because the process has just ended, the process is skipped.
    auto comm = platform::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm) return std::nullopt;
    facts.image = comm->substr(0, comm->find('\n'));
  }
  // A command line that cannot be read stays empty; is_ours then rests on the image alone.
  if (auto arguments = platform::process_command_line(pid)) {
    for (const std::string& argument : *arguments) {
      if (!facts.command_line.empty()) facts.command_line += ' ';
      facts.command_line += argument;
    }
  }
  facts.unit = service_unit(pid);
  // Every other program names itself and its arguments with any bytes; the findings show them.
  facts.image = text::to_utf8_lossy(facts.image);
  facts.command_line = text::to_utf8_lossy(facts.command_line);
  facts.unit = text::to_utf8_lossy(facts.unit);
  return facts;
}

}  // namespace

CoexistFacts gather_coexist_facts() {
  CoexistFacts facts;
  std::error_code error;
  // With the error code passed in, a /proc that cannot be opened gives an end iterator and the
  // loop body does not run.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = pid_of(entry.path().filename().string());
    if (!pid) continue;
    if (auto process = process_facts(*pid)) facts.processes.push_back(std::move(*process));
  }
  // The links have to be in place before the routes are read, because a route carries just an
  // interface index and its name is looked up in facts.links. An index without a listed link is
  // dropped.
  if (auto links = platform::list_network_links()) facts.links = std::move(*links);
  if (auto indexes = platform::default_route_interfaces()) {
    for (const int index : *indexes) {
      const auto link =
          std::find_if(facts.links.begin(), facts.links.end(),
                       [&](const auto& candidate) { return candidate.index == index; });
      if (link != facts.links.end()) facts.default_route_links.push_back(link->name);
    }
  }
  return facts;
}

std::vector<CoexistFinding> detect_coexistence(const CoexistFacts& facts) {
  std::vector<CoexistFinding> findings;
  if (const auto cores = core_entries(facts); !cores.empty()) {
    findings.push_back(
        {"core", text::pick({"Other proxy core process detected: ", "检测到其他代理的内核进程："}) +
                     joined(cores)});
  }
  if (const auto services = service_entries(facts); !services.empty()) {
    findings.push_back({"service", text::pick({"Other proxy background service detected: ",
                                               "检测到其他代理的常驻服务："}) +
                                       joined(services)});
  }
  if (const auto links = link_entries(facts); !links.empty()) {
    findings.push_back(
        {"tunnel", text::pick({"Other tunnel adapter detected: ", "检测到其他隧道适配器："}) +
                       joined(links)});
  }
  // A finding of its own, since the user has to act in Tailscale itself; link_entries leaves these
  // links out, so the same link is not reported twice.
  if (tailscale_holds_default_route(facts)) {
    findings.push_back(
        {"tunnel",
         text::pick({"Tailscale exit node owns the default route and conflicts with TUN; turn off "
                     "the exit node in Tailscale",
                     "检测到 Tailscale 出口节点接管默认路由，与 TUN 互斥；请在 Tailscale "
                     "关闭出口节点"})});
  }
  return findings;
}

}  // namespace korvalen::desktop
