// Every test of this binary runs with its own data home, so that the panic log and anything
// else that resolves the data directory never touches the real user's files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class SandboxDataHome : public ::testing::Environment {
 public:
  SandboxDataHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvalen-desktop-tests-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~SandboxDataHome() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

 private:
  std::filesystem::path root_;
};

// Registered during static initialisation, before any test starts a thread.
[[maybe_unused]] ::testing::Environment* const g_sandbox =
    ::testing::AddGlobalTestEnvironment(new SandboxDataHome);

}  // namespace
