#pragma once

// A child that runs one /bin/sh script with nothing of the test's environment but a PATH.

#include <string>
#include <utility>

#include "korvalen/platform/process.h"

namespace korvalen::platform::testing {

inline SpawnRequest shell(std::string script) {
  SpawnRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"-c", std::move(script)};
  request.environment = {"PATH=/usr/bin:/bin"};
  return request;
}

}  // namespace korvalen::platform::testing
