#pragma once

// The test engine where the real program looks for its core: the data directory's "binaries"
// folder, with geo data files that pass the start's checks in the core's runtime folder. Used as
// (part of) a DesktopSession's `prepare`, so that a window test can start the core from the page.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../engine/engine_test_support.h"

namespace korvalen::desktop::testing {

// Three shadowsocks nodes with region flags on loopback ports: the "proxies" of the window tests'
// subscriptions, which add their own groups and rules.
inline constexpr const char* kFlagNodes =
    "proxies:\n"
    "  - {name: \"🇭🇰 Hong Kong 01\", type: ss, server: 127.0.0.1, port: 8388, cipher: "
    "aes-128-gcm, password: pw}\n"
    "  - {name: \"🇯🇵 Tokyo 02\", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, "
    "password: pw}\n"
    "  - {name: \"🇺🇸 Seattle 03\", type: ss, server: 127.0.0.1, port: 8390, cipher: "
    "aes-128-gcm, password: pw}\n";

// The program's data directory under a DesktopSession's temporary home.
inline std::filesystem::path data_dir_in(const std::filesystem::path& home) {
  return home / "data" / "com.tamsell.korvalen";
}

// Installs the test engine as the program's mihomo under `home`; `behaviour` is its behaviour
// file. The path of the installed engine.
inline std::filesystem::path install_engine_in_home(const std::filesystem::path& home,
                                                    const nlohmann::json& behaviour = {}) {
  const std::filesystem::path data_dir = data_dir_in(home);
  write_valid_geo_data(data_dir / "runtime");
  return install_test_engine(data_dir / "binaries", "mihomo", behaviour);
}

}  // namespace korvalen::desktop::testing
