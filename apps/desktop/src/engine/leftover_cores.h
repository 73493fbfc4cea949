#pragma once

// Engine processes of this program that outlived the run that started them (for instance after
// the program crashed): finding them by their exact executable and their runtime directory
// (core_identity.h), so that a new core does not meet an old one on its ports or files. Also the
// fresh credentials a new core's controller gets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/start_error.h"

namespace korvalen::desktop {

// A running process confirmed to run `executable`, one of the candidate executables.
struct LeftoverCore {
  std::uint32_t pid;
  std::filesystem::path executable;
  std::optional<std::uint64_t> start_time;  // when it was found; none when unreadable
};

// Every executable that counts as a core of this program: `binary_path`, the engines beside
// korvalen-desktop's own executable, the engines in each folder of `tun-binaries` and in the
// data directory (the parent of `runtime_dir`). Sorted, without duplicates.
std::vector<std::filesystem::path> find_core_executables(const std::filesystem::path& binary_path,
                                                         const std::filesystem::path& runtime_dir);

// The running processes of `candidates` that name `runtime_dir` as their engine's directory,
// in ascending pid order. A process is listed only when its executable is confirmed to be one of
// the candidates and its command line names the directory; one that cannot be examined is not.
std::vector<LeftoverCore> find_leftover_core_processes(
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& runtime_dir);

// 32 lowercase hexadecimal digits from the kernel's random generator, shaped as a version-4
// UUID without hyphens.
std::string new_controller_secret();

// "no free port for controller".
StartError no_free_controller_port_error();

}  // namespace korvalen::desktop
