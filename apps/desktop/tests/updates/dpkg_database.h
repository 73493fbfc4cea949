#pragma once

// A dpkg database of a test's own, read by the real dpkg-query (--admindir): the package
// "korvalen" installed with `files` (one path a line) as its file list.

#include <filesystem>
#include <fstream>
#include <string>

namespace korvalen::desktop::testing {

inline void install_in_dpkg_database(const std::filesystem::path& admin_dir,
                                     const std::string& files) {
  std::filesystem::create_directories(admin_dir / "info");
  std::ofstream(admin_dir / "status", std::ios::binary)
      << "Package: korvalen\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n"
         "Maintainer: Korvalen developers <developers@korvalen.invalid>\n"
         "Description: desktop client\n\n";
  std::ofstream(admin_dir / "info" / "korvalen.list", std::ios::binary) << files;
}

// Nothing installed at all.
inline void empty_dpkg_database(const std::filesystem::path& admin_dir) {
  std::filesystem::remove_all(admin_dir);
  std::filesystem::create_directories(admin_dir / "info");
  std::ofstream(admin_dir / "status", std::ios::binary);
}

}  // namespace korvalen::desktop::testing
