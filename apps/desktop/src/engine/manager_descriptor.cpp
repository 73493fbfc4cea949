/*
 * Gathers a core's values into a descriptor and formats it as text, with the configuration taken
 * either from the manager under its lock or from the caller. Both ways use the same two helpers,
 * so equal inputs, including the start time read for the pid, take the same path to the text.
 * Clearing works in the opposite direction, on the manager's record first and the file second.
 */
#include "engine/manager_descriptor.h"

#include "engine/core_descriptor.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::desktop {

namespace {

CoreDescriptor descriptor_for(std::uint32_t pid, std::uint16_t port, const std::string& secret,
                              const std::filesystem::path& binary_path) {
  CoreDescriptor descriptor;
  descriptor.port = port;
  descriptor.secret = secret;
  descriptor.pid = pid;
  descriptor.binary_path = binary_path;
  // An unreadable start time does not fail the call; the field then keeps the value CoreDescriptor
  // gives it by default.
  if (auto started = platform::process_start_time(pid)) descriptor.start_time = *started;
  return descriptor;
}

}  // namespace

Result<void, std::string> write_core_descriptor(EngineManager& manager, std::uint32_t pid,
                                                std::uint16_t port, const std::string& secret,
                                                const std::filesystem::path& binary_path) {
  const CoreDescriptor descriptor = descriptor_for(pid, port, secret, binary_path);
  std::string text;
  {
    // Formatted from the applied text itself rather than from a copy of it.
    const auto applied = manager.applied_config.lock();
    text = format_core_descriptor(descriptor, *applied);
  }
  // The lock on the applied configuration has ended with the block above, so the file write does
  // not hold up its other users.
  return write_core_descriptor_bytes(manager.runtime_dir, text);
}

std::string core_descriptor_bytes(std::uint32_t pid, std::uint16_t port, const std::string& secret,
                                  const std::filesystem::path& binary_path,
                                  const std::optional<std::string>& config) {
  return format_core_descriptor(descriptor_for(pid, port, secret, binary_path), config);
}

void clear_core_descriptor(EngineManager& manager) {
  {
    // The pid, the expected image and the expected start time describe one process, so they are
    // dropped together under one lock; a reader never sees a new mix of old and cleared values.
    auto record = manager.state.lock();
    record->core_pid.reset();
    record->expected_image.reset();
    record->expected_start_time.reset();
    record->detached = false;
  }
  remove_core_descriptor_file(manager.runtime_dir);
}

}  // namespace korvalen::desktop
