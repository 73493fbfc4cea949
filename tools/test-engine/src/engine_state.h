#pragma once

// What the running engine knows and changes while it runs: the applied configuration, the mode,
// group selections, delay histories and the connections through the mixed port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_config.h"

namespace korvalen::test_engine {

struct DelayRecord {
  std::string time;         // RFC 3339
  std::uint32_t delay = 0;  // 0 for a failed test
};

struct DelayHistory {
  bool alive = true;
  std::deque<DelayRecord> history;            // oldest first, at most 10
  std::map<std::string, DelayHistory> extra;  // per test URL (mihomo); its own extra stays empty
};

// The configuration and what the controller changed since. Every member is guarded by `mutex`;
// the helpers expect the caller to hold it.
class EngineState {
 public:
  explicit EngineState(EngineConfig applied) : config(std::move(applied)) {}

  mutable std::mutex mutex;
  EngineConfig config;
  std::map<std::string, std::string> selected;  // Selector choice, or URLTest/Fallback pin
  std::map<std::string, DelayHistory> histories;
  std::map<std::string, std::string> proxy_ids;  // leaf proxy name -> its UUID

  const ProxyDef* find_proxy(const std::string& name) const;
  const GroupDef* find_group(const std::string& name) const;
  // The member a group uses now; empty for groups without one (LoadBalance, Relay).
  std::string now_of(const GroupDef& group) const;
  // The outbounds a connection to `target` passes, the final one first.
  std::vector<std::string> chain_for(const std::string& target) const;
  // Installs a reloaded configuration; selections of groups that still offer the chosen member
  // survive, as the engines restore them from their cache.
  void replace_config(EngineConfig fresh);
  void record_delay(const std::string& name, const std::string& url, std::uint32_t delay);
};

// One connection relayed by the mixed port.
struct Connection {
  std::string id;
  nlohmann::ordered_json metadata;
  std::string start;  // RFC 3339
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  int client_fd = -1;  // shut down to close the connection from the controller
  int upstream_fd = -1;
};

// The live connections and the byte totals. Thread-safe.
class ConnectionTable {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const std::string& id);
  // Shuts the sockets of one connection (or of all when `id` is empty) down; their relays end.
  void close(const std::string& id);
  std::vector<std::shared_ptr<Connection>> snapshot() const;

  void count_upload(Connection& connection, std::uint64_t bytes);
  void count_download(Connection& connection, std::uint64_t bytes);
  std::uint64_t upload_total() const { return upload_total_.load(); }
  std::uint64_t download_total() const { return download_total_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

// A random version-4 UUID in its text form.
std::string random_uuid();

}  // namespace korvalen::test_engine
