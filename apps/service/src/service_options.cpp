/*
 * Turns the argument list into a ServiceOptions, starting from the defaults and overwriting what
 * is named. The first bad argument ends parsing with a text that names it. A repeated option keeps
 * its last value, except --allow-dir, which adds up.
 */
#include "service_options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace korvalen::service {

Result<ServiceOptions, std::string> parse_service_options(int argc, char** argv) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--foreground") {
      options.foreground = true;
      continue;
    }
    // Names are checked before a value is taken, so an unknown option at the very end is reported
    // as unknown, not as missing its value. A new valued option needs an entry here and a branch
    // below.
    constexpr std::string_view kValued[] = {"--socket",     "--desktop", "--core",
                                            "--runtime-root", "--group",   "--allow-dir",
                                            "--stop-grace-ms"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return unexpected("unknown option " + std::string(name));
    }
    if (i + 1 >= argc) return unexpected("missing value for " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--socket") {
      options.socket_path = value;
    } else if (name == "--desktop") {
      options.desktop = value;
    } else if (name == "--core") {
      options.core = value;
    } else if (name == "--runtime-root") {
      options.runtime_root = value;
    } else if (name == "--group") {
      options.group = value;
    } else if (name == "--allow-dir") {
      options.allowed_directories.emplace_back(value);
    } else if (name == "--stop-grace-ms") {
      unsigned milliseconds = 0;
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), milliseconds);
      // Parsing must use up the whole value: "500ms" stops at the "m" and is refused, as are "-1",
      // an empty value and a number too large for unsigned.
      if (error != std::errc() || end != value.data() + value.size()) {
        return unexpected("invalid value for --stop-grace-ms: " + value);
      }
      options.stop_grace = std::chrono::milliseconds(milliseconds);
    }
  }
  for (const auto& directory : options.allowed_directories) {
    if (!directory.is_absolute()) {
      return unexpected("allowed directory must be absolute: " + directory.string());
    }
  }
  return options;
}

}  // namespace korvalen::service
