/*
 * Builds the fixed description of the application that its window shell reads: identity, main
 * window, content security policies, packaging lists and plugin settings. build_application_config
 * fills it from constants and small helpers, and package_info then derives the numeric version
 * from the finished configuration. The version parser accepts only three plain numbers, so the
 * version constant has to keep that form.
 */
#include "config/application_config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "korvalen/platform/data_dir.h"

namespace korvalen::desktop {
namespace {

// The project's version (CMakeLists.txt), which the Debian package carries as well.
constexpr std::string_view kVersion = KORVALEN_VERSION;
constexpr std::string_view kDevServer = "http://localhost:5173/";

// Deployment values, fixed by whoever builds and signs the releases: the manifest of the newest
// release and the minisign public key of its signatures (the key file, Base64-encoded).
constexpr std::string_view kUpdateManifest = "https://releases.korvalen.invalid/latest/latest.json";
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IGtvcnZhbGVuIHJlbGVhc2Uga2V5IDRCNTY0MTRDNDU0RTUyNEIKUldSTFVrNUZURUZX"
    "U3lDdnIvaVRMUlRMRFNTcG5SRHN5N1gzVnI5dUErSzIrdWtuZ3dFMDNIWjgK";

// Joins directives in the given order with "; " between them and none at the end: default-src and
// script-src, both 'self', give "default-src 'self'; script-src 'self'".
std::string policy(std::initializer_list<std::pair<std::string_view, std::string>> directives) {
  std::string text;
  for (const auto& [name, sources] : directives) {
    if (!text.empty()) text += "; ";
    text += std::string(name) + " " + sources;
  }
  return text;
}

// Fields not set here keep the defaults of WindowDefinition, such as resizable = true and url =
// "index.html".
WindowDefinition main_window() {
  WindowDefinition window;
  window.label = "main";
  window.title = "Korvalen";
  window.width = 1120;
  window.height = 720;
  window.min_width = 880;
  window.min_height = 560;
  window.center = true;
  window.title_bar_style = "overlay";
  window.hidden_title = true;
  window.background_color = std::array<std::uint8_t, 4>{10, 12, 16, 255};
  return window;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // "0.2.3" passes, while "01.2.3" and "1..3" do not.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // The end check refuses trailing characters, and the error check refuses signs and numbers too
    // large for 64 bits.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // The min matters in the last round, where dot + 1 is one past the end and remove_prefix must
    // not exceed the size.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return version;
}

// The pointer refers into `windows` and holds only while this configuration lives and the vector
// is unchanged. Of several windows with the same label, the first is returned.
const WindowDefinition* ApplicationConfig::find_window(std::string_view label) const {
  const auto found = std::find_if(windows.begin(), windows.end(),
                                  [&](const WindowDefinition& w) { return w.label == label; });
  return found == windows.end() ? nullptr : &*found;
}

ApplicationConfig build_application_config() {
  ApplicationConfig config;
  config.product_name = "Korvalen";
  config.version = kVersion;
  config.identifier = platform::kAppIdentifier;
  config.windows = {main_window()};

  // Commands travel through the web view's script-message bridge, never over a network
  // origin: the page reaches nothing but itself (and "ipc:").
  const std::string connect = "'self' ipc:";
  config.production_policy = policy({{"default-src", "'self'"},
                                     {"script-src", "'self'"},
                                     {"style-src", "'self' 'unsafe-inline'"},
                                     {"style-src-attr", "'unsafe-inline'"},
                                     {"img-src", "'self' data:"},
                                     {"font-src", "'self' data:"},
                                     {"connect-src", connect}});
  config.development_policy =
      policy({{"default-src", "'self'"},
              {"script-src", "'self' 'unsafe-inline'"},
              {"style-src", "'self' 'unsafe-inline'"},
              {"style-src-attr", "'unsafe-inline'"},
              {"img-src", "'self' data:"},
              {"font-src", "'self' data:"},
              {"connect-src", connect + " ws://localhost:5173 ws://127.0.0.1:5173"}});

  config.frontend_dist = "../dist";
  config.dev_url = kDevServer;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.external_binaries = {"binaries/mihomo", "binaries/korvalen-service"};

  config.plugins = nlohmann::ordered_json::object();
  // operator[] creates the missing objects along the path, giving {"deep-link": {"desktop":
  // {"schemes": ["korvalen"]}}}.
  config.plugins["deep-link"]["desktop"]["schemes"] = nlohmann::ordered_json::array({"korvalen"});
  config.plugins["updater"]["endpoints"] = nlohmann::ordered_json::array({kUpdateManifest});
  config.plugins["updater"]["pubkey"] = kUpdatePublicKey;
  return config;
}

PackageInfo package_info(const ApplicationConfig& config) {
  // The version is a constant of this file; a malformed one is a build fault.
  const auto version = parse_semantic_version(config.version);
  // A version such as "1.2.3-rc1" would end the program here, since the parser takes no suffix.
  if (!version) std::abort();
  return PackageInfo{config.product_name, *version};
}

}  // namespace korvalen::desktop
