#pragma once

// The caches that a first start of the program builds in its libraries (fontconfig's font cache,
// Mesa's shader cache), shared by every end-to-end test of the build and warmed once. Each test
// still gets its own XDG_CACHE_HOME (the web view's caches stay its own), but a font cache built
// per test, many at once on a fresh machine, made first starts slow enough to run into the
// hang deadlines.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "korvalen/platform/process.h"

namespace korvalen::desktop::testing {

inline constexpr const char* kFcCache = "/usr/bin/fc-cache";

inline std::filesystem::path shared_cache_dir() {
  return std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / "e2e-cache";
}

// A fontconfig configuration that is the system's, with the shared cache directory first: the
// cache is written there when the system's is missing or stale, and read from there by every
// later start.
inline std::filesystem::path shared_fontconfig_file() {
  const auto dir = shared_cache_dir();
  const auto file = dir / "fonts.conf";
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n  <cachedir>" +
      (dir / "fontconfig").string() +
      "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
      "</fontconfig>\n";
  std::error_code ignored;
  std::filesystem::create_directories(dir / "fontconfig", ignored);
  std::ifstream current(file);
  const std::string existing((std::istreambuf_iterator<char>(current)), {});
  if (existing != text) {
    // Tests write it at once: each its own file, renamed over the shared one.
    const auto temporary = dir / ("fonts.conf." + std::to_string(::getpid()));
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, file, ignored);
  }
  return file;
}

// Points the program's libraries at the shared caches.
inline void use_shared_caches(std::vector<std::string>& environment) {
  platform::set_environment_entry(environment, "FONTCONFIG_FILE",
                                  shared_fontconfig_file().string());
  platform::set_environment_entry(environment, "MESA_SHADER_CACHE_DIR",
                                  (shared_cache_dir() / "mesa").string());
}

// Builds the shared font cache once per test process, one process at a time; cheap once it is
// current. Without fc-cache the first start builds it.
inline void warm_shared_caches() {
  static std::once_flag warmed;
  std::call_once(warmed, [] {
    if (::access(kFcCache, X_OK) != 0) return;
    std::vector<std::string> environment = platform::inherited_environment();
    use_shared_caches(environment);
    const int lock =
        ::open((shared_cache_dir() / "warm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    platform::SpawnRequest request;
    request.executable = kFcCache;
    request.environment = std::move(environment);
    if (auto started = platform::spawn_process(request)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      if (auto ended = started->wait_until(deadline); !ended || !*ended) {
        (void)started->kill_and_wait();
      }
    }
    if (lock >= 0) ::close(lock);
  });
}

}  // namespace korvalen::desktop::testing
