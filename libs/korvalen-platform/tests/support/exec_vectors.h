#pragma once

// What execve takes, made before a fork: the child of a test program may make only
// async-signal-safe calls until it executes, so nothing is built after the fork.

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvalen::platform::testing {

// This process's environment with `name` set to `value`, an earlier entry of that name dropped.
inline std::vector<std::string> environment_with(std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
  }
  environment.push_back(prefix + value);
  return environment;
}

// The null-terminated array of pointers into `strings`, which must outlive it.
inline std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace korvalen::platform::testing
