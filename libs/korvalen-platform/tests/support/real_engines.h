#pragma once

// The real mihomo and sing-box at the pinned versions, as scripts/build-engines.sh builds them.
// A test that needs one asks for it with KV_REAL_ENGINE: where the engine is missing the test is
// skipped with the reason, except under CI, where a missing engine fails the test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace korvalen::testing {

inline std::filesystem::path real_mihomo() { return KORVALEN_REAL_MIHOMO; }
inline std::filesystem::path real_sing_box() { return KORVALEN_REAL_SING_BOX; }

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

// Empty when `engine` can be run; otherwise why not.
inline std::string real_engine_missing(const std::filesystem::path& engine) {
  if (::access(engine.c_str(), X_OK) == 0) return {};
  return engine.string() + " is not built (scripts/build-engines.sh builds it)";
}

}  // namespace korvalen::testing

// Skips the test (fails it under CI) unless `engine`, a path, can be run.
#define KV_REAL_ENGINE(engine)                                                   \
  do {                                                                           \
    const std::string kv_missing = ::korvalen::testing::real_engine_missing(engine); \
    if (!kv_missing.empty()) {                                                   \
      if (::korvalen::testing::running_under_ci()) FAIL() << kv_missing;        \
      GTEST_SKIP() << kv_missing;                                                \
    }                                                                            \
  } while (false)
