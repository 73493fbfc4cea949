#pragma once

// The application's description of itself to its window shell: identity, the windows that
// exist at start, the content security policies of the web UI, the build and packaging
// settings and the deep-link and updater settings. Built once at start, read-only afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvalen::desktop {

struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  // Kept out of the task bar and the pager; such a window is a toast window to the desktop.
  bool skip_taskbar = false;
  bool transparent = false;
  std::string title_bar_style = "visible";
  bool hidden_title = false;
  std::optional<std::array<std::uint8_t, 4>> background_color;  // red, green, blue, alpha
  bool use_https_scheme = false;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros, or none.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::string production_policy;   // content security policy of the embedded UI
  std::string development_policy;  // when a development build loads the UI from its server
  std::string frontend_dist;       // the built web UI, relative to the configuration
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  nlohmann::ordered_json plugins;  // "deep-link" and "updater"

  // The window definition labelled `label`, or nullptr.
  const WindowDefinition* find_window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
};

ApplicationConfig build_application_config();
PackageInfo package_info(const ApplicationConfig& config);

}  // namespace korvalen::desktop
