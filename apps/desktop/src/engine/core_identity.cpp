/*
 * Decides from a process's command line whether it was started on our runtime directory. Both
 * checks that take a process fetch its arguments by pid and pass them to
 * command_line_names_runtime_dir, which picks the engine's flags and compares their values as
 * directories. They differ when the arguments cannot be read: process_names_runtime_dir says no,
 * descriptor_may_name_our_core says yes.
 */
#include "engine/core_identity.h"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "korvalen/platform/process_inspect.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// The engines' spellings of their directory flag.
constexpr std::array<std::string_view, 2> kMihomoFlags = {"-d", "--d"};
constexpr std::array<std::string_view, 2> kSingBoxFlags = {"-D", "--directory"};

// "/a/b/", "/a/./b" and "/a/c/../b" are all "/a/b".
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing slash, so "/a/b/" has no file name and its parent "/a/b" is
  // taken; the root stays itself.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool same_directory(const fs::path& given, const fs::path& runtime_dir) {
  if (!given.is_absolute()) return false;
  // The textual match also works when the directory no longer exists; canonical then resolves
  // symbolic links, and an error on either side means no match.
  if (normal_form(given) == normal_form(runtime_dir)) return true;
  std::error_code first;
  std::error_code second;
  const fs::path a = fs::canonical(given, first);
  const fs::path b = fs::canonical(runtime_dir, second);
  return !first && !second && a == b;
}

// The value of `flag` when `argument` is "flag=value".
std::optional<std::string_view> inline_value(std::string_view argument, std::string_view flag) {
  // The size test keeps argument[flag.size()] in range. "-d=" yields an empty value, which
  // same_directory turns down as not absolute.
  if (argument.size() <= flag.size() || !argument.starts_with(flag) ||
      argument[flag.size()] != '=') {
    return std::nullopt;
  }
  return argument.substr(flag.size() + 1);
}

}  // namespace

bool command_line_names_runtime_dir(const std::vector<std::string>& arguments,
                                    const fs::path& executable, const fs::path& runtime_dir) {
  const bool singbox =
      executable.filename() == std::string("sing-box") + std::string(platform::kExecutableSuffix);
  const auto& flags = singbox ? kSingBoxFlags : kMihomoFlags;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    for (const std::string_view flag : flags) {
      std::optional<std::string_view> value = inline_value(arguments[i], flag);
      // A flag in last place has no value and is passed over. A value that does not match does not
      // end the search.
      if (!value && arguments[i] == flag && i + 1 < arguments.size()) value = arguments[i + 1];
      if (value && same_directory(fs::path(*value), runtime_dir)) return true;
    }
  }
  return false;
}

bool process_names_runtime_dir(std::uint32_t pid, const fs::path& executable,
                               const fs::path& runtime_dir) {
  const auto arguments = platform::process_command_line(pid);
  return arguments && command_line_names_runtime_dir(*arguments, executable, runtime_dir);
}

bool descriptor_may_name_our_core(const CoreDescriptor& descriptor, const fs::path& runtime_dir) {
  // True means only that nothing rules the process out, not that it is confirmed.
  if (descriptor.start_time || !descriptor.binary_path) return true;
  const auto arguments = platform::process_command_line(descriptor.pid);
  // Unreadable (another user's process, or gone): the executable checks decide.
  if (!arguments || arguments->empty()) return true;
  return command_line_names_runtime_dir(*arguments, *descriptor.binary_path, runtime_dir);
}

}  // namespace korvalen::desktop
