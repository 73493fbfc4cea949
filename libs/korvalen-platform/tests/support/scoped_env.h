#pragma once

// Sets or clears an environment variable for one test and puts the old value back. The
// environment is the process's: tests that use this run alone in their process (ctest starts one
// per case) and start no thread that reads the variable meanwhile.

#include <stdlib.h>

#include <optional>
#include <string>

namespace korvalen::platform::testing {

class ScopedEnv {
 public:
  // A null `value` clears the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace korvalen::platform::testing
