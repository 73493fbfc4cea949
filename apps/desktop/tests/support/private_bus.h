#pragma once

// A private D-Bus session bus for a test: dbus-daemon on a socket in a temporary directory, with
// a policy that lets anyone own, call and receive anything. Given an environment, it starts the
// system's session services on demand (dconf-service among them) in it; that must be the test's
// private one, since a service started with the user's would write the user's files.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "announcing_child.h"
#include "shell_test_support.h"

namespace korvalen::desktop::testing {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

class PrivateBus {
 public:
  PrivateBus()
      : config_(write_config(dir_.path(), false)), daemon_(kDbusDaemon, arguments(config_)) {}
  explicit PrivateBus(std::vector<std::string> environment)
      : config_(write_config(dir_.path(), true)),
        daemon_(kDbusDaemon, arguments(config_), std::move(environment)) {}

  // Empty when the bus did not start.
  const std::string& address() const { return daemon_.announcement(); }
  // The bus goes away under its clients, as when the session's bus ends; false when it was not
  // running.
  bool end() { return daemon_.kill(); }

 private:
  static std::filesystem::path write_config(const std::filesystem::path& dir, bool activation) {
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string() << "</listen><auth>EXTERNAL</auth>"
                          << (activation ? "<standard_session_servicedirs/>" : "")
                          << "<policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    return config;
  }
  static std::vector<std::string> arguments(const std::filesystem::path& config) {
    return {"--config-file=" + config.string(), "--nofork", "--print-address=3"};
  }

  TempDir dir_;
  std::filesystem::path config_;
  AnnouncingChild daemon_;
};

}  // namespace korvalen::desktop::testing
