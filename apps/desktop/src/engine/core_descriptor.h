#pragma once

// core-descriptor.json in the runtime directory: what a later run of the program needs to take
// over a core left running (its pid and start time, controller port and secret, executable and
// configuration), and what every stop and start uses to tell whether a recorded pid is still
// that core. The file holds the controller secret, so it is written 0600.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr std::string_view kCoreDescriptorFileName = "core-descriptor.json";

struct CoreDescriptor {
  std::uint16_t port = 0;  // the controller port on 127.0.0.1
  std::string secret;      // the controller's bearer secret
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> binary_path;  // the executable the process must run
  std::optional<std::string> config;                 // the configuration text the core runs
  // When the process started (clock ticks after boot, /proc/<pid>/stat): a process that reused
  // the pid later is never taken for the core. Absent in descriptors of earlier versions.
  std::optional<std::uint64_t> start_time;

  bool operator==(const CoreDescriptor&) const = default;
};

// The file's bytes: one compact JSON object with its keys in ascending order (binary_path,
// config, pid, port, secret, start_time), `binary_path` and `config` null when absent,
// `start_time` left out when absent, no trailing line feed.
std::string format_core_descriptor(const CoreDescriptor& descriptor);
// The same bytes with `config` in the place of the descriptor's own, which is not read: a large
// configuration text need not be copied into a descriptor to be written.
std::string format_core_descriptor(const CoreDescriptor& descriptor,
                                   const std::optional<std::string>& config);

// The descriptor that `text` holds, or none when it is not a valid one.
std::optional<CoreDescriptor> parse_core_descriptor(std::string_view text);

// The descriptor in `runtime_dir`, or none when the file is absent, unreadable or invalid (the
// file is then left as it is).
std::optional<CoreDescriptor> read_core_descriptor(const std::filesystem::path& runtime_dir);

// Replaces the descriptor file atomically; the error text of a failed write.
Result<void, std::string> write_core_descriptor_file(const std::filesystem::path& runtime_dir,
                                                     const CoreDescriptor& descriptor);
// The same with bytes format_core_descriptor made.
Result<void, std::string> write_core_descriptor_bytes(const std::filesystem::path& runtime_dir,
                                                      std::string_view bytes);

// Deletes the descriptor file; a failure (an absent file included) is ignored.
void remove_core_descriptor_file(const std::filesystem::path& runtime_dir);

}  // namespace korvalen::desktop
