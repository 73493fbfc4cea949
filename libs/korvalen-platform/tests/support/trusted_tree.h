#pragma once

// A temporary folder for checks of what only root may change: made root-owned and 0755, removed
// with everything in it at the end. Such checks mean something only where every folder above it
// is trusted as well, and as root: beside the running test program when the build tree is
// trusted, else in the folder the test stages go in (trusted_stage.h), which is.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "korvalen/platform/process_inspect.h"
#include "trusted_stage.h"

namespace korvalen::platform::testing {

class TrustedTree {
 public:
  // Why no such folder can be had here, or none.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "ownership by root and others needs root";
    if (plainly_trusted(here())) return std::nullopt;
    if (auto refused = korvalen::testing::stage_detail::prepare_parent()) {
      return "the build tree is writable by others (" + here().string() + ") and " + *refused;
    }
    return std::nullopt;
  }

  TrustedTree() {
    const std::filesystem::path parent =
        plainly_trusted(here()) ? here() : korvalen::testing::stage_detail::kStageParent;
    std::string pattern = (parent / "trusted-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TrustedTree() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TrustedTree(const TrustedTree&) = delete;
  TrustedTree& operator=(const TrustedTree&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A small script at `relative`, its folders made on the way.
  std::filesystem::path program(const std::filesystem::path& relative, mode_t mode = 0755) const {
    const std::filesystem::path at = path_ / relative;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at) << "#!/bin/sh\n";
    ::chmod(at.c_str(), mode);
    return at;
  }

 private:
  static std::filesystem::path here() { return current_executable_path()->parent_path(); }

  // Whether `dir` and every folder above it are root-owned and closed to group and others, read
  // plainly with stat (the path has no links: it comes from /proc/self/exe).
  static bool plainly_trusted(std::filesystem::path dir) {
    for (;; dir = dir.parent_path()) {
      struct stat status {};
      if (::stat(dir.c_str(), &status) != 0 || status.st_uid != 0 ||
          (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
      }
      if (dir == dir.parent_path()) return true;
    }
  }

  std::filesystem::path path_;
};

}  // namespace korvalen::platform::testing
