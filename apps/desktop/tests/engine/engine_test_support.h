#pragma once

// Helpers for the engine manager tests: the test engine installed under an engine's name with
// its behaviour file, geo data files that pass the checks, a manager whose service endpoint
// leads nowhere, and polling with a generous deadline.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/test_ports.h"
#include "../support/shell_test_support.h"
#include "engine/direct_launch.h"
#include "engine/engine_manager.h"
#include "engine/ports.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop::testing {

using namespace std::chrono_literals;

inline constexpr auto kPollDeadline = std::chrono::seconds(60);

// A small mihomo profile the test engine accepts.
inline constexpr const char* kTestProfile =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK-01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// A store whose active profile "p1" holds kTestProfile, with `bound` (enabled) bound to it when
// given.
inline store::StoreSchema store_with_test_profile(
    std::uint16_t mixed_port, std::optional<store::OverrideDef> bound = std::nullopt) {
  store::StoreSchema schema = store::default_store();
  schema.engine.mixed_port = mixed_port;
  store::Profile profile;
  profile.id = "p1";
  profile.name = "Local";
  profile.content = kTestProfile;
  if (bound) {
    bound->enabled = true;
    profile.override_ids = {bound->id};
    schema.overrides.push_back(std::move(*bound));
  }
  schema.profiles.push_back(std::move(profile));
  schema.active_profile = "p1";
  return schema;
}

// Polls `done` every 20 ms until it holds or the deadline passes; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration deadline = kPollDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A port reserved for this test below the ephemeral range where it can be (see
// reserve_test_port), else one the kernel handed out a moment ago; never the same one twice in
// this process.
inline std::uint16_t fresh_port() {
  if (const auto reserved = platform::testing::reserve_test_port()) return *reserved;
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  const std::lock_guard lock(mutex);
  while (true) {
    const auto port = pick_free_loopback_port();
    if (port && given.insert(*port).second) return *port;
  }
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A geoip.metadb of `size` bytes whose last 64 KiB hold the MaxMind DB metadata marker (when
// `marked`), and a geosite.dat of `size` bytes.
inline std::string geo_bytes(std::size_t size, bool marked) {
  std::string bytes(size, 'g');
  const std::string marker = "\xAB\xCD\xEFMaxMind.com";
  if (marked && size >= marker.size() + 100)
    bytes.replace(size - 100 - marker.size(), marker.size(), marker);
  return bytes;
}

inline void write_valid_geo_data(const std::filesystem::path& runtime_dir) {
  std::filesystem::create_directories(runtime_dir);
  write_file(runtime_dir / "geoip.metadb", geo_bytes(4'000'000, true));
  write_file(runtime_dir / "geosite.dat", geo_bytes(500'000, false));
}

// Copies the test engine to `dir`/`name` with its behaviour file beside it.
inline std::filesystem::path install_test_engine(const std::filesystem::path& dir,
                                                 const std::string& name,
                                                 const nlohmann::json& behaviour = {}) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path executable = dir / name;
  // Copied beside and renamed over: an earlier copy may still run (a core that is just ending),
  // and a file that runs cannot be opened for writing.
  const std::filesystem::path copy = dir / (name + ".new");
  std::filesystem::copy_file(KORVALEN_TEST_ENGINE, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  std::filesystem::rename(copy, executable);
  write_file(dir / "test-engine.json", behaviour.is_null() ? "{}" : behaviour.dump());
  return executable;
}

// Start settings for tests: a readiness deadline that suits the case, and a service socket that
// does not exist, so that no real korvalen-service is ever asked.
inline StartSettings test_start_settings(const std::filesystem::path& scratch,
                                         std::uint64_t start_timeout_secs = 60) {
  StartSettings settings;
  settings.start_timeout_secs = start_timeout_secs;
  settings.service.socket_path = scratch / "no-service.sock";
  settings.service.server_uid = ::geteuid();
  return settings;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

}  // namespace korvalen::desktop::testing
