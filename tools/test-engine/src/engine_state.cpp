/*
 * Answers the questions asked of a running engine: which member a group uses now, which chain of
 * outbounds a connection takes, how delay tests went and which connections are open. A new
 * configuration is indexed by name and then overlaid with the selections kept in the cache file.
 * Routing gets a target from route_connection and expands it group by group with now_of, so a new
 * selection affects connections routed afterwards. EngineState's methods take no lock themselves,
 * so concurrent callers must coordinate, while ConnectionTable guards its map with its own mutex.
 */
#include "engine_state.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine_log.h"
#include "korvalen/platform/files.h"

namespace korvalen::test_engine {

// The result points into config.proxies and is valid only until that vector changes or config is
// replaced; an unknown name gives null.
const ProxyDef* EngineState::find_proxy(const std::string& name) const {
  const auto found = proxies_by_name_.find(name);
  return found == proxies_by_name_.end() ? nullptr : found->second;
}

const GroupDef* EngineState::find_group(const std::string& name) const {
  const auto found = groups_by_name_.find(name);
  return found == groups_by_name_.end() ? nullptr : found->second;
}

// The maps store addresses of elements in config's vectors, so this must run again after anything
// that replaces, grows or reorders them.
void EngineState::index_config() {
  proxies_by_name_.clear();
  groups_by_name_.clear();
  for (const ProxyDef& proxy : config.proxies) proxies_by_name_.emplace(proxy.name, &proxy);
  for (const GroupDef& group : config.groups) groups_by_name_.emplace(group.name, &group);
}

namespace {

bool offers(const GroupDef& group, const std::string& member) {
  return std::find(group.members.begin(), group.members.end(), member) != group.members.end();
}

}  // namespace

// Precedence is the stored selection, then the configured default, then for Fallback the first
// member not known to be dead, then the first member. An empty result means there is no single
// current member.
std::string EngineState::now_of(const GroupDef& group) const {
  if (group.type == "LoadBalance" || group.type == "Relay" || group.members.empty()) return "";
  const auto chosen = selected.find(group.name);
  // A stored choice can name a member the group does not offer, because mihomo's cache entries are
  // restored unchecked; such a choice is passed over here.
  if (chosen != selected.end() && offers(group, chosen->second)) return chosen->second;
  if (offers(group, group.default_member)) return group.default_member;
  if (group.type == "Fallback") {
    for (const std::string& member : group.members) {
      const auto history = histories.find(member);
      // An untested member counts as alive. With members A, B, C, where A's last delay was 0 and B
      // has no history, the answer is B.
      if (history == histories.end() || history->second.alive) return member;
    }
  }
  // Also reached by a Fallback group whose members have all failed, so a non-empty group still
  // names one.
  return group.members.front();
}

// A configured GLOBAL group follows the usual rules. Without one, the stored choice is used
// without a membership check, as there is no member list to compare it with.
std::string EngineState::global_choice() const {
  if (const GroupDef* configured = find_group("GLOBAL")) return now_of(*configured);
  const auto chosen = selected.find("GLOBAL");
  if (chosen != selected.end()) return chosen->second;
  return config.kind == EngineKind::Mihomo ? "DIRECT" : config.default_outbound;
}

// Walks from the target inwards and then reverses. If "Proxy" currently uses "Auto" and that uses
// "node1", the walk collects Proxy, Auto, node1 and the result is node1, Auto, Proxy.
std::vector<std::string> EngineState::chain_for(const std::string& target) const {
  std::vector<std::string> outer_first;
  std::string current = target;
  // A group that (indirectly) contains itself would loop; the depth bound ends it.
  for (int depth = 0; depth < 32 && !current.empty(); ++depth) {
    outer_first.push_back(current);
    // Without a GLOBAL group the lookup below would find nothing and end the chain at GLOBAL, so
    // its choice is followed by hand.
    if (current == "GLOBAL" && find_group("GLOBAL") == nullptr) {
      current = global_choice();
      continue;
    }
    const GroupDef* group = find_group(current);
    if (group == nullptr) break;
    // An empty answer, as for LoadBalance or Relay, ends the loop and leaves the group itself as
    // the innermost entry.
    current = now_of(*group);
  }
  std::reverse(outer_first.begin(), outer_first.end());
  return outer_first;
}

// The order matters: the index must be rebuilt from the new config before restore_from_cache looks
// groups up in it. Selections survive only through the cache file; without one they start afresh.
void EngineState::replace_config(EngineConfig fresh) {
  config = std::move(fresh);
  index_config();
  selected.clear();
  histories.clear();
  proxy_ids.clear();
  restore_from_cache();
}

void EngineState::restore_from_cache() {
  if (config.cache_file.empty()) return;
  const auto text = platform::read_file(config.cache_file);
  if (!text) return;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so a damaged cache is ignored.
  const nlohmann::json cache = nlohmann::json::parse(*text, nullptr, false);
  if (!cache.is_object()) return;
  const nlohmann::json stored = cache.value("selected", nlohmann::json::object());
  for (const auto& [group_name, member] : stored.items()) {
    const GroupDef* group = find_group(group_name);
    if (group == nullptr || !member.is_string()) continue;
    // sing-box drops a choice its group does not offer, while mihomo keeps it in selected, where
    // now_of skips it.
    if (config.kind == EngineKind::SingBox && !offers(*group, member.get<std::string>())) continue;
    selected[group_name] = member.get<std::string>();
  }
  const std::string mode = cache.value("mode", "");
  if (config.kind == EngineKind::SingBox &&
      std::find(config.mode_list.begin(), config.mode_list.end(), mode) != config.mode_list.end()) {
    config.mode = mode;
  }
}

// Neither the group nor the member is checked here; callers validate them first if they must
// exist.
void EngineState::select(const std::string& group, const std::string& member) {
  selected[group] = member;
  write_cache();
}

// config.mode must already hold the new mode; for mihomo the mode is not written.
void EngineState::store_mode() { write_cache(); }

void EngineState::write_cache() const {
  if (config.cache_file.empty()) return;
  nlohmann::json cache = nlohmann::json::object();
  // Starting from the existing file keeps its other keys and the selections of groups absent from
  // the current configuration. Unparsable content is replaced.
  if (const auto text = platform::read_file(config.cache_file)) {
    const nlohmann::json old = nlohmann::json::parse(*text, nullptr, false);
    if (old.is_object()) cache = old;
  }
  for (const auto& [group, member] : selected) cache["selected"][group] = member;
  if (config.kind == EngineKind::SingBox) cache["mode"] = config.mode;
  (void)platform::write_file_atomic(config.cache_file, cache.dump());
}

void EngineState::route(const ConnectionFacts& facts, Connection& connection) const {
  // In global mode the connection goes through GLOBAL, which chain_for follows.
  const RouteDecision decision = route_connection(config, config.mode, "GLOBAL", facts);
  connection.rule = decision.rule;
  connection.rule_payload = decision.rule_payload;
  // The chain is worked out once, so later selections do not alter what this connection reports.
  connection.chains = chain_for(decision.target);
}

void EngineState::record_delay(const std::string& name, const std::string& url,
                               std::uint32_t delay) {
  const DelayRecord record{rfc3339_timestamp(std::chrono::system_clock::now()), delay};
  // A delay of 0 stands for a failed test and marks the entry dead. Only the last ten records are
  // kept, so an eleventh pushes out the first.
  const auto append = [&](DelayHistory& history) {
    history.alive = delay > 0;
    history.history.push_back(record);
    if (history.history.size() > 10) history.history.pop_front();
  };
  DelayHistory& history = histories[name];
  append(history);
  // Tests with a URL are recorded twice: in the overall history, whose alive flag now_of reads,
  // and in that URL's own.
  if (!url.empty()) append(history.extra[url]);
}

void ConnectionTable::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_[connection->id] = connection;
}

void ConnectionTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
}

// An empty id closes every connection. Entries with sockets stay listed until remove is called for
// them; synthetic ones are erased here.
void ConnectionTable::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    const std::shared_ptr<Connection>& connection = it->second;
    if (!id.empty() && it->first != id) {
      ++it;
      continue;
    }
    if (connection->synthetic) {
      // erase returns the next iterator, so this path must not advance it again.
      it = connections_.erase(it);
      continue;
    }
    // shutdown() wakes the relay threads blocked on these sockets; they close them.
    if (connection->client_fd >= 0) ::shutdown(connection->client_fd, SHUT_RDWR);
    if (connection->upstream_fd >= 0) ::shutdown(connection->upstream_fd, SHUT_RDWR);
    ++it;
  }
}

// Copies the shared pointers, so the caller can walk the list without the lock and an entry
// removed meanwhile stays alive.
std::vector<std::shared_ptr<Connection>> ConnectionTable::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [key, connection] : connections_) all.push_back(connection);
  return all;
}

// The table's totals are separate from the per-connection counters and do not shrink when a
// connection is removed.
void ConnectionTable::count_upload(Connection& connection, std::uint64_t bytes) {
  connection.upload += bytes;
  upload_total_ += bytes;
}

void ConnectionTable::count_download(Connection& connection, std::uint64_t bytes) {
  connection.download += bytes;
  download_total_ += bytes;
}

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom can return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
  // continues until all 16 are filled.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  // Sets the version 4 and variant bits of a random UUID: in byte 6, 0xAB becomes 0x4B, and in
  // byte 8, 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace korvalen::test_engine
