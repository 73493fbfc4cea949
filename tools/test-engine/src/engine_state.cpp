#include "engine_state.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine_log.h"

namespace korvalen::test_engine {

const ProxyDef* EngineState::find_proxy(const std::string& name) const {
  for (const ProxyDef& proxy : config.proxies) {
    if (proxy.name == name) return &proxy;
  }
  return nullptr;
}

const GroupDef* EngineState::find_group(const std::string& name) const {
  for (const GroupDef& group : config.groups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

std::string EngineState::now_of(const GroupDef& group) const {
  if (group.type == "LoadBalance" || group.type == "Relay" || group.members.empty()) return "";
  const auto chosen = selected.find(group.name);
  if (chosen != selected.end()) return chosen->second;
  if (!group.default_member.empty()) return group.default_member;
  if (group.type == "Fallback") {
    for (const std::string& member : group.members) {
      const auto history = histories.find(member);
      if (history == histories.end() || history->second.alive) return member;
    }
  }
  return group.members.front();
}

std::vector<std::string> EngineState::chain_for(const std::string& target) const {
  std::vector<std::string> outer_first;
  std::string current = target;
  // A group that (indirectly) contains itself would loop; the depth bound ends it.
  for (int depth = 0; depth < 32 && !current.empty(); ++depth) {
    outer_first.push_back(current);
    const GroupDef* group = find_group(current);
    if (group == nullptr) break;
    current = now_of(*group);
  }
  std::reverse(outer_first.begin(), outer_first.end());
  return outer_first;
}

void EngineState::replace_config(EngineConfig fresh) {
  config = std::move(fresh);
  for (auto it = selected.begin(); it != selected.end();) {
    const GroupDef* group = find_group(it->first);
    const bool still_offered =
        group != nullptr &&
        std::find(group->members.begin(), group->members.end(), it->second) != group->members.end();
    it = still_offered ? std::next(it) : selected.erase(it);
  }
}

void EngineState::record_delay(const std::string& name, const std::string& url,
                               std::uint32_t delay) {
  const DelayRecord record{rfc3339_timestamp(std::chrono::system_clock::now()), delay};
  const auto append = [&](DelayHistory& history) {
    history.alive = delay > 0;
    history.history.push_back(record);
    if (history.history.size() > 10) history.history.pop_front();
  };
  DelayHistory& history = histories[name];
  append(history);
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

void ConnectionTable::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, connection] : connections_) {
    if (!id.empty() && key != id) continue;
    // shutdown() wakes the relay threads blocked on these sockets; they close them.
    if (connection->client_fd >= 0) ::shutdown(connection->client_fd, SHUT_RDWR);
    if (connection->upstream_fd >= 0) ::shutdown(connection->upstream_fd, SHUT_RDWR);
  }
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [key, connection] : connections_) all.push_back(connection);
  return all;
}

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
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace korvalen::test_engine
