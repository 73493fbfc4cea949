#pragma once

// The real engines for the engine-manager tests: the table of both engines at their pinned
// versions, a profile that sends everything DIRECT and names
// no geo data (mihomo opens geoip.metadb or geosite.dat only for rules that need them, and
// downloads them only then), the engine linked into a data directory's binaries/ where the
// program finds it, and one request through a mixed port. The tests request loopback sites only,
// so nothing leaves the machine.

#include <filesystem>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop::testing {

inline constexpr const char* kDirectProfile =
    "proxies: []\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// One engine of the tables the real-engine tests run over.
struct EngineCase {
  const char* label;
  store::EngineKind engine;
  std::filesystem::path (*binary)();
  const char* executable;  // the name the program looks for in binaries/
};

inline void PrintTo(const EngineCase& engine, std::ostream* out) { *out << engine.label; }

inline const EngineCase kRealEngines[] = {
    {"mihomo", store::EngineKind::Mihomo, &korvalen::testing::real_mihomo, "mihomo"},
    {"singbox", store::EngineKind::SingBox, &korvalen::testing::real_sing_box, "sing-box"},
};

// `engine` as `dir`/`name`, hard-linked where it can be.
inline std::filesystem::path install_real_engine(const std::filesystem::path& engine,
                                                 const std::filesystem::path& dir,
                                                 const std::string& name) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path installed = dir / name;
  std::error_code linked;
  std::filesystem::create_hard_link(engine, installed, linked);
  if (linked) std::filesystem::copy_file(engine, installed);
  return installed;
}

inline std::filesystem::path install_real_mihomo(const std::filesystem::path& engine,
                                                 const std::filesystem::path& dir) {
  return install_real_engine(engine, dir, "mihomo");
}

// The body of a GET of `url` through the HTTP proxy on 127.0.0.1:`mixed_port`, as a browser
// the system proxy points there sends it; "failed: " and why otherwise.
inline std::string fetch_through_mixed_port(std::uint16_t mixed_port, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
  request.total_timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(10);
  auto answer = platform::http_get(request);
  if (!answer) {
    return "failed: " + std::string(platform::http_failure_kind_name(answer.error().kind)) + ": " +
           answer.error().detail;
  }
  if (answer->status != 200) return "failed: HTTP " + std::to_string(answer->status);
  return answer->body;
}

}  // namespace korvalen::desktop::testing
