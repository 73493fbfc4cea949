#pragma once

// What the running engine knows and changes while it runs: the applied configuration, the mode,
// group selections (kept in the configuration's cache file where it names one, so that they
// survive a restart as the engines keep them), delay histories and the connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_config.h"
#include "rules.h"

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
  explicit EngineState(EngineConfig applied) : config(std::move(applied)) { index_config(); }

  mutable std::mutex mutex;
  EngineConfig config;
  std::map<std::string, std::string> selected;  // Selector choice, or URLTest/Fallback pin
  std::map<std::string, DelayHistory> histories;
  std::map<std::string, std::string> proxy_ids;  // leaf proxy name -> its UUID
  // Delay tests run so far per (proxy, test URL), for outcomes that change per attempt.
  std::map<std::pair<std::string, std::string>, std::size_t> delay_attempts;
  bool tun_running = false;  // the TUN device was made

  // The first proxy or group of the configuration with this name.
  const ProxyDef* find_proxy(const std::string& name) const;
  const GroupDef* find_group(const std::string& name) const;
  // The member a group uses now; empty for groups without one (LoadBalance, Relay).
  std::string now_of(const GroupDef& group) const;
  // The outbounds a connection to `target` passes, the final one first.
  std::vector<std::string> chain_for(const std::string& target) const;
  // Installs a reloaded configuration as mihomo applies one: groups and proxies are new, so
  // selections and delay histories start over, and selections come back from the cache file.
  void replace_config(EngineConfig fresh);
  void record_delay(const std::string& name, const std::string& url, std::uint32_t delay);
  // What GLOBAL uses now.
  std::string global_choice() const;
  // Sets the rule, rule payload and chains of a connection with these facts.
  void route(const ConnectionFacts& facts, struct Connection& connection) const;

  // The selections (and sing-box's mode) the cache file holds, applied as the engine applies
  // them at start: mihomo takes every stored one, sing-box only members of the group and modes
  // of its mode list.
  void restore_from_cache();
  // Records a selection, and writes the cache file when the configuration keeps one.
  void select(const std::string& group, const std::string& member);
  // Records sing-box's mode in the cache file when the configuration keeps one.
  void store_mode();

 private:
  void write_cache() const;
  // Builds the name indexes of `config`; after every change of it. A profile may have tens of
  // thousands of proxies, which every answer about them looks up by name.
  void index_config();

  std::unordered_map<std::string_view, const ProxyDef*> proxies_by_name_;
  std::unordered_map<std::string_view, const GroupDef*> groups_by_name_;
};

// One connection: relayed by the mixed port, or listed by the behaviour file (synthetic: no
// sockets; closing it removes it).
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
  bool synthetic = false;
};

// The live connections and the byte totals. Thread-safe.
class ConnectionTable {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const std::string& id);
  // Shuts the sockets of one connection (or of all when `id` is empty) down, so that their
  // relays end; synthetic ones go at once.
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
