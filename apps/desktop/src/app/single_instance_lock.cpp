/*
 * Claims the data directory for one process and turns a refused claim into a text for the user.
 * The lock and the pid file are separate steps: the pid is to be written only by a caller that
 * already holds the lock, since writing it checks nothing.
 */
#include "app/single_instance_lock.h"

#include <unistd.h>

#include <string>
#include <variant>

#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kStarting{"Another Korvalen instance is already running or starting",
                                    "另一个 Korvalen 实例正在运行或启动"};
constexpr text::Bilingual kRunning{
    "Another Korvalen instance is running (pid {}); exit it before launching",
    "另一个 Korvalen 实例正在运行 (pid {})，退出它后再启动"};

LockRefusal refusal_of(const platform::InstanceLockError& error) {
  // This kind of refusal carries no pid to show, hence the vaguer text.
  if (std::holds_alternative<platform::LockHeldElsewhere>(error)) {
    return {true, text::pick(kStarting)};
  }
  if (const auto* alive = std::get_if<platform::LockHolderAlive>(&error)) {
    return {true, text::format(kRunning, {std::to_string(alive->pid)})};
  }
  // Only the input/output error is left here; std::get would throw for another alternative.
  return {false, std::get<platform::IoError>(error).to_string()};
}

}  // namespace

Result<platform::InstanceLock, LockRefusal> acquire_single_instance_lock(
    const std::filesystem::path& data_dir) {
  auto lock = platform::lock_data_dir(data_dir);
  if (!lock) return unexpected(refusal_of(lock.error()));
  return std::move(lock).value();
}

Result<void, std::string> write_pid_file(const std::filesystem::path& data_dir) {
  auto written = platform::write_file_atomic(data_dir / "app.pid", std::to_string(::getpid()));
  if (!written) return unexpected(written.error().to_string());
  return {};
}

}  // namespace korvalen::desktop
