/*
 * Keeps the desktop's autostart entry for this program, a .desktop file in the autostart directory
 * of the user's configuration. for_current_user settles the file's place and the executable it
 * starts; query, enable and disable then work on that file alone. No state is cached: the file is
 * the setting, so a change made by another program shows at the next query.
 */
#include "korvalen/platform/launch_at_login.h"

#include <cstdlib>
#include <string_view>

#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

// An empty or relative XDG_CONFIG_HOME counts as unset and HOME decides; with HOME=/home/u the
// result is /home/u/.config.
std::optional<fs::path> user_config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config);
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  return std::nullopt;
}

// Exec= takes its arguments through the desktop-entry quoting rules: inside double quotes,
// backslash escapes '"', '`', '$' and '\', and the field code character '%' is doubled.
std::string quoted_exec(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    // The literal holds two backslashes: reading the value as a desktop-entry string turns them
    // into one, which then escapes the character inside the quotes. So /opt/a$b is written as
    // "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // Adds the first of two percent signs, the next line the second: /opt/50% becomes "/opt/50%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Whether a key of the [Desktop Entry] group switches the entry off.
bool hides_entry(std::string_view line) {
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The carriage return is dropped too, so a file with CRLF line ends still matches.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
      text.remove_suffix(1);
    return text;
  };
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view key = trimmed(line.substr(0, equals));
  const std::string_view value = trimmed(line.substr(equals + 1));
  // Both comparisons are exact, so "Hidden=True" does not switch the entry off.
  return (key == "Hidden" && value == "true") ||
         (key == "X-GNOME-Autostart-enabled" && value == "false");
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(fs::path config_home, fs::path executable)
    : entry_(config_home / "autostart" / (std::string(kAppIdentifier) + ".desktop")),
      executable_(std::move(executable)) {}

std::optional<LaunchAtLogin> LaunchAtLogin::for_current_user() {
  const auto config = user_config_home();
  if (!config) return std::nullopt;
  // Started from an AppImage, our executable lies in a mount that is gone after the next login:
  // the entry starts the AppImage file itself.
  if (auto image = running_appimage_path()) return LaunchAtLogin(*config, *image);
  auto own = current_executable_path();
  if (!own) return std::nullopt;
  return LaunchAtLogin(*config, *own);
}

// On means that the file exists and no line of its main group hides it. The Exec line is not
// compared with executable_.
Result<bool, std::string> LaunchAtLogin::query() const {
  auto text = read_file(entry_);
  if (!text) {
    if (text.error().kind() == IoErrorKind::NotFound) return false;
    return unexpected(text.error().to_string());
  }
  std::string_view rest = *text;
  bool in_entry_group = false;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.front() == '[') {
      // Any other group header ends the main group, so a Hidden key under a later group is
      // ignored.
      in_entry_group = line.rfind("[Desktop Entry]", 0) == 0;
    } else if (in_entry_group && hides_entry(line)) {
      return false;
    }
  }
  return true;
}

Result<void, std::string> LaunchAtLogin::enable() const {
  if (auto made = ensure_dir(entry_.parent_path()); !made) return unexpected(made.error().to_string());
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Korvalen\n"
      "Exec=" + quoted_exec(executable_.string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The whole file is replaced, so a Hidden=true line left by someone else goes with it.
  if (auto written = write_file_atomic(entry_, entry); !written) {
    return unexpected(written.error().to_string());
  }
  return {};
}

// An entry that is already missing counts as success, so calling this twice does no harm.
Result<void, std::string> LaunchAtLogin::disable() const {
  if (auto removed = remove_file(entry_); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    return unexpected(removed.error().to_string());
  }
  return {};
}

}  // namespace korvalen::platform
