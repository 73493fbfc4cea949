#pragma once

// Single instance with argument forwarding: the first instance listens on a per-user Unix
// stream socket; a later launch that finds it there hands over its command line and working
// directory and ends. The socket lives in a 0700 directory of the user's runtime directory
// ($XDG_RUNTIME_DIR/korvalen, else the folder "run" in the data directory) and both ends check
// that the peer runs as the same user (SO_PEERCRED).
//
// One message per connection: the launch as compact JSON {"args": [...], "cwd": "..."}, with
// "activation_token" added when the launcher was given one by the desktop, at most
// kSecondLaunchMessageLimit bytes (the link at most kSecondLaunchLinkLimit), ended by the
// client's half-close; the listener answers one byte once it has taken the launch.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::desktop {

// The most that a launch's arguments after the program path (its link) may hold, in bytes; a
// launch with more is not handed over.
inline constexpr std::size_t kSecondLaunchLinkLimit = 64 * 1024;
// The most that a message may hold: the link with room for the program path, the working
// directory and the activation token, each as JSON escapes it. Anything larger is not a launch
// of this program.
inline constexpr std::size_t kSecondLaunchMessageLimit = 1024 * 1024;

struct SecondLaunch {
  SecondLaunch(std::vector<std::string> launch_arguments = {}, std::string launch_directory = {},
               std::string token = {})
      : arguments(std::move(launch_arguments)),
        working_directory(std::move(launch_directory)),
        activation_token(std::move(token)) {}

  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;
  // What the desktop gave the launch to raise a window with (XDG_ACTIVATION_TOKEN under
  // Wayland, DESKTOP_STARTUP_ID under X11); empty when none.
  std::string activation_token;
  bool operator==(const SecondLaunch&) const = default;
};

std::string encode_second_launch(const SecondLaunch& launch);
// The activation token the desktop gave this launch through its environment, or empty.
std::string launch_activation_token();
// Refuses anything but the exact form above (and anything over the limit).
Result<SecondLaunch, std::string> decode_second_launch(std::string_view message);

// The directory of the socket, created 0700 when missing. Refused when it is a link, not a
// directory, not owned by the user or open to others.
Result<std::filesystem::path, std::string> second_launch_directory(
    const std::optional<std::filesystem::path>& data_dir);
inline constexpr std::string_view kSecondLaunchSocketName = "instance.sock";

enum class ForwardOutcome {
  Forwarded,   // the running instance took the launch
  NoListener,  // nobody listens: this launch is the first
  TooLong,     // an instance listens, but the link or the message is over its limit: nothing
               // was sent
};

// Hands `launch` to the instance listening on `socket_path`. An error for a listener that is
// not the same user, or that does not take the launch.
Result<ForwardOutcome, std::string> forward_second_launch(const std::filesystem::path& socket_path,
                                                          const SecondLaunch& launch);

// The first instance's end. The callback runs on the listener's thread, once per launch taken.
class SecondLaunchListener {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // Binds the socket (0600), replacing a stale socket file that nobody listens on, and starts
  // the listener's thread.
  static Result<std::unique_ptr<SecondLaunchListener>, std::string> listen(
      const std::filesystem::path& socket_path, Callback on_launch);

  // Stops the thread and removes the socket file.
  ~SecondLaunchListener();
  SecondLaunchListener(const SecondLaunchListener&) = delete;
  SecondLaunchListener& operator=(const SecondLaunchListener&) = delete;

 private:
  SecondLaunchListener(std::filesystem::path path, platform::UniqueFd socket,
                       platform::UniqueFd stop, Callback on_launch);
  void run();
  void serve(int connection);

  std::filesystem::path path_;
  platform::UniqueFd socket_;
  platform::UniqueFd stop_;  // an eventfd the destructor signals
  Callback on_launch_;
  std::thread thread_;
};

}  // namespace korvalen::desktop
