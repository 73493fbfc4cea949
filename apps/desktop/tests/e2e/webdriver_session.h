#pragma once

// End-to-end harness: a private X server (Xvfb), WebKitWebDriver, and a WebDriver session whose
// browser is the real korvalen-desktop with a temporary data home. The driver starts the
// program; the session drives its main window. Every wait has a generous deadline against
// hangs only.
//
// Many of these run at once (ctest -j) on a machine that may be busy, so nothing here takes a
// port that another test could take first: the driver listens on a port the kernel picks, read
// back from /proc, and a session the driver could not open (its browser's inspector port is
// still chosen by the driver) is tried again with a fresh driver. The caches the program's
// libraries build on a first start (fonts, shaders) are shared between the tests and warmed
// once, so that only the first start pays for them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/announcing_child.h"
#include "../support/e2e_caches.h"
#include "../support/proc_lookup.h"
#include "../support/shell_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/base64.h"

namespace korvalen::desktop::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Whether the real page is embedded; the sanitizer builds' placeholder page carries no script and
// no style, so tests of the page's own controls skip there.
#if defined(KORVALEN_WEB_UI_EMBEDDED)
inline constexpr bool kWebUiEmbedded = true;
#else
inline constexpr bool kWebUiEmbedded = false;
#endif

// Against hangs only: a first start on a busy machine may take a good part of it.
inline constexpr auto kHangDeadline = 120s;
inline constexpr const char* kXvfb = "/usr/bin/Xvfb";
inline constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";

inline std::chrono::steady_clock::time_point deadline_from_now() {
  return std::chrono::steady_clock::now() + kHangDeadline;
}

// A suite run through sudo must not make the program relaunch itself as the sudo user.
inline void remove_sudo_variables(std::vector<std::string>& environment) {
  platform::remove_environment_entries(environment, "SUDO_");
  platform::remove_environment_entries(environment, "PKEXEC_");
}

// Why the end-to-end tests cannot run here, or nothing.
inline std::optional<std::string> e2e_unavailable() {
  if (::access(kXvfb, X_OK) != 0) return "Xvfb is not installed (package xvfb)";
  if (::access(kWebDriver, X_OK) != 0) {
    return "WebKitWebDriver is not installed (package webkit2gtk-driver)";
  }
  return std::nullopt;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request to the driver on 127.0.0.1; none when it cannot be reached.
inline std::optional<HttpAnswer> driver_request(std::uint16_t port, boost::beast::http::verb method,
                                                const std::string& target,
                                                const std::string& body = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kHangDeadline);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  std::optional<HttpAnswer> answer;
  stream.async_connect(endpoint, [&](beast::error_code connected) {
    if (connected) return;
    auto request = std::make_shared<http::request<http::string_body>>(method, target, 11);
    request->set(http::field::host, "127.0.0.1");
    if (method == http::verb::post) {
      request->set(http::field::content_type, "application/json; charset=utf-8");
      request->body() = body.empty() ? "{}" : body;
    }
    request->prepare_payload();
    http::async_write(stream, *request, [&, request](beast::error_code written, std::size_t) {
      if (written) return;
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto response = std::make_shared<http::response<http::string_body>>();
      http::async_read(
          stream, *buffer, *response, [&, buffer, response](beast::error_code read, std::size_t) {
            if (read) return;
            answer = HttpAnswer{static_cast<int>(response->result_int()), response->body()};
          });
    });
  });
  io.run();
  return answer;
}

// Xvfb on a display it picks itself (-displayfd), its screen `screen` ("WIDTHxHEIGHTxDEPTH").
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x800x24")
      : server_(kXvfb, {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}) {
    if (!server_.announcement().empty()) display_ = ":" + server_.announcement();
  }

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  // The X server goes away under its clients, as when it crashes.
  bool kill_server() { return server_.kill(); }
  // The X server's process while it runs, or none.
  const platform::ChildProcess* server_process() const { return server_.process(); }

 private:
  AnnouncingChild server_;
  std::string display_;
};

// The environment of a korvalen-desktop start under test: the display, the temporary home's XDG
// folders, no session bus but one of its own that nobody serves (no toast of a test reaches the
// desktop of whoever runs the suite), and the shared caches.
inline std::vector<std::string> program_environment(const std::string& display,
                                                    const std::filesystem::path& home) {
  std::vector<std::string> environment = platform::inherited_environment();
  platform::remove_environment_entries(environment, "WAYLAND_DISPLAY");
  remove_sudo_variables(environment);
  platform::set_environment_entry(environment, "DISPLAY", display);
  platform::set_environment_entry(environment, "GDK_BACKEND", "x11");
  platform::set_environment_entry(environment, "XDG_DATA_HOME", (home / "data").string());
  platform::set_environment_entry(environment, "XDG_CONFIG_HOME", (home / "config").string());
  platform::set_environment_entry(environment, "XDG_CACHE_HOME", (home / "cache").string());
  platform::set_environment_entry(environment, "XDG_RUNTIME_DIR", (home / "runtime").string());
  platform::set_environment_entry(environment, "DBUS_SESSION_BUS_ADDRESS",
                                  "unix:path=" + (home / "runtime" / "bus").string());
  use_shared_caches(environment);
  return environment;
}

// Starts korvalen-desktop once more, as a second launch, with `arguments` and `environment`
// (its standard error into `log`), and gives how it ended.
inline platform::ExitStatus launch_desktop_again(std::vector<std::string> arguments,
                                                 std::vector<std::string> environment,
                                                 const std::filesystem::path& log) {
  platform::SpawnRequest request;
  request.executable = KORVALEN_DESKTOP_EXECUTABLE;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  request.descriptors = {{2, fd}};
  auto started = platform::spawn_process(request);
  ::close(fd);
  if (!started) throw std::runtime_error(started.error().to_string());
  auto ended = started->wait_until(deadline_from_now());
  if (ended && *ended) return **ended;
  return started->kill_and_wait().value();
}

// The window process of the program `program` (korvalen-window below it), when it runs.
inline std::optional<pid_t> window_process_of(pid_t program) {
  for (const pid_t pid : descendants_of(program)) {
    if (platform::verify_process_image(static_cast<std::uint32_t>(pid),
                                       KORVALEN_WINDOW_EXECUTABLE) ==
        platform::ProcessImageMatch::Same) {
      return pid;
    }
  }
  return std::nullopt;
}

// The driver with one session on korvalen-desktop, everything under a temporary home.
class DesktopSession {
 public:
  // `prepare` may put files into the temporary home before the program starts; `environment`
  // adds or replaces variables of the program's environment ("NAME=value"; "HOME_DIR" in a value
  // stands for the temporary home).
  DesktopSession(const std::string& display, const std::filesystem::path& executable,
                 const std::function<void(const std::filesystem::path& home)>& prepare = {},
                 std::vector<std::string> environment = {})
      : extra_environment_(std::move(environment)) {
    for (const char* dir : {"data", "config", "cache", "runtime"}) {
      std::filesystem::create_directories(home_.path() / dir);
    }
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    if (prepare) prepare(home_.path());
    warm_shared_caches();
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", executable.string()}, {"args", Json::array({"--automation"})}}}}}}}};
    for (int attempt = 0; attempt < kSessionAttempts && session_.empty(); ++attempt) {
      stop_driver();
      start_driver(display);
      if (!wait_for_driver()) continue;
      const auto created = request(boost::beast::http::verb::post, "/session", capabilities);
      if (created && created->contains("sessionId") && (*created)["sessionId"].is_string()) {
        session_ = (*created)["sessionId"].get<std::string>();
      }
    }
  }

  ~DesktopSession() { stop_driver(); }

  bool started() const { return !session_.empty(); }
  // The temporary home: "data", "config", "cache" and "runtime" are the program's XDG folders.
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_.path() / "data" / "com.tamsell.korvalen"; }
  // What the driver and the program wrote to standard error.
  std::string output() const { return read_text(home_.path() / "driver.log"); }
  // The driver: it shares the program's environment, but is the test's and not the program's.
  std::optional<pid_t> driver_pid() const {
    if (!driver_) return std::nullopt;
    return driver_->pid();
  }

  // The "value" of a session command, or none when the command failed.
  std::optional<Json> command(boost::beast::http::verb method, const std::string& path,
                              const Json& body = Json::object()) {
    return request(method, "/session/" + session_ + path, body);
  }

  // Runs `body` as a synchronous script function in the page.
  std::optional<Json> execute(const std::string& body) {
    return command(boost::beast::http::verb::post, "/execute/sync",
                   {{"script", body}, {"args", Json::array()}});
  }

  // Runs `body` as an asynchronous script whose result is handed to `done`.
  std::optional<Json> execute_async(const std::string& body) {
    return command(boost::beast::http::verb::post, "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];\n" + body},
                    {"args", Json::array()}});
  }

  // The page's answer to one bridge call: "ok:" and the result text, or "error:" and the
  // rejection's message.
  std::string invoke(const std::string& command, const std::string& args_json) {
    const auto value = execute_async(
        "window.__korvalen.invoke(" + Json(command).dump() + ", " + Json(args_json).dump() +
        ").then((r) => done('ok:' + r), (e) => done('error:' + (e instanceof Error ? e.message "
        ": e)));");
    return value && value->is_string() ? value->get<std::string>() : "<no answer>";
  }

  // Waits until `condition` (a script expression) is true in the page.
  bool wait_for(const std::string& condition) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      const auto value = execute("return Boolean(" + condition + ");");
      if (value && value->is_boolean() && value->get<bool>()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The WebDriver id of the first shown element `selector` matches, once there is one; none
  // after the deadline. `strategy` is a WebDriver locator strategy ("css selector", "xpath").
  // With `clickable`, the element must also take clicks: not disabled and not inside a part of
  // the page that is still busy (a user waits for a greyed button).
  std::optional<std::string> find(const std::string& selector,
                                  const std::string& strategy = "css selector",
                                  bool clickable = false) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      const auto found = command(boost::beast::http::verb::post, "/elements",
                                 {{"using", strategy}, {"value", selector}});
      for (const Json& element : found && found->is_array() ? *found : Json::array()) {
        if (!element.is_object() || element.empty() || !element.begin()->is_string()) continue;
        // The driver's own "displayed" answers false for some plainly visible elements: an
        // element counts as shown when it has a box and is not hidden.
        const auto shown = command(
            boost::beast::http::verb::post, "/execute/sync",
            {{"script",
              std::string("const e = arguments[0]; return e.getClientRects().length > 0 && "
                          "getComputedStyle(e).visibility !== 'hidden'") +
                  (clickable ? " && !e.disabled && !e.closest('[aria-busy=true]');" : ";")},
             {"args", Json::array({element})}});
        if (shown && *shown == Json(true)) return element.begin()->get<std::string>();
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // An XPath for the innermost `tag` element whose visible text contains `text`
  // ("*" for any element), for finding buttons and rows by what the user reads.
  static std::string with_text(const std::string& tag, const std::string& text) {
    // XPath 1.0 has no escapes: concat() joins the parts around single quotes.
    std::string literal = "concat('";
    for (const char c : text) literal += c == '\'' ? std::string("', \"'\", '") : std::string(1, c);
    literal += "', '')";
    return "//" + tag + "[contains(normalize-space(.), " + literal + ") and not(.//" + tag +
           "[contains(normalize-space(.), " + literal + ")])]";
  }

  // Clicks the element the way a user does: WebDriver scrolls it into view and sends a real
  // pointer click at its centre (refused when another element covers it). Waits until the
  // element is there and takes clicks.
  bool click(const std::string& selector, const std::string& strategy = "css selector") {
    const auto id = find(selector, strategy, true);
    if (!id) return false;
    return command(boost::beast::http::verb::post, "/element/" + *id + "/click").has_value();
  }

  // Clicks the innermost `tag` element showing `text`.
  bool click_text(const std::string& tag, const std::string& text) {
    return click(with_text(tag, text), "xpath");
  }

  // Types `text` into the field as keystrokes, after emptying it when `replace` is set.
  bool type_into(const std::string& selector, const std::string& text, bool replace = true,
                 const std::string& strategy = "css selector") {
    const auto id = find(selector, strategy);
    if (!id) return false;
    if (replace &&
        !command(boost::beast::http::verb::post, "/element/" + *id + "/clear").has_value()) {
      return false;
    }
    return command(boost::beast::http::verb::post, "/element/" + *id + "/value", {{"text", text}})
        .has_value();
  }

  // Waits until the page has drawn what its document holds now: two animation frames.
  bool wait_for_paint() {
    const auto painted =
        execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    return painted && *painted == Json(true);
  }

  // Saves the window as PNG; false when the driver gave no picture.
  bool save_screenshot(const std::filesystem::path& path) {
    const auto picture = command(boost::beast::http::verb::get, "/screenshot");
    if (!picture || !picture->is_string()) return false;
    auto bytes = text::decode_base64(picture->get<std::string>(), text::Base64Variant::Standard);
    if (!bytes) return false;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *bytes;
    return true;
  }

 private:
  // A driver that could not open the session (its browser did not start, or did not listen on
  // the inspector port the driver chose for it) is replaced by a fresh one this many times.
  static constexpr int kSessionAttempts = 3;

  void start_driver(const std::string& display) {
    platform::SpawnRequest request;
    request.executable = kWebDriver;
    // Port 0: the kernel picks a free port, which wait_for_driver reads back.
    request.arguments = {"--port=0"};
    request.environment = program_environment(display, home_.path());
    platform::set_environment_entry(request.environment, "KORVALEN_TEST_AUTOMATION", "1");
    for (const std::string& entry : extra_environment_) {
      const auto equals = entry.find('=');
      std::string value = entry.substr(equals + 1);
      for (auto at = value.find("HOME_DIR"); at != std::string::npos; at = value.find("HOME_DIR")) {
        value.replace(at, 8, home_.path().string());
      }
      platform::set_environment_entry(request.environment, entry.substr(0, equals), value);
    }
    const int log = ::open((home_.path() / "driver.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    request.descriptors = {{1, log}, {2, log}};
    auto started = platform::spawn_process(request);
    ::close(log);
    if (started) driver_.emplace(std::move(started).value());
  }

  // The driver listens and answers; false when it ended or the deadline passed.
  bool wait_for_driver() {
    if (!driver_) return false;
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto ended = driver_->try_wait(); !ended || *ended) return false;
      if (const auto ports = listening_ports_of(driver_->pid()); !ports.empty()) {
        port_ = *ports.begin();
        const auto status = driver_request(port_, boost::beast::http::verb::get, "/status");
        if (status && status->status == 200) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Closes the session, ends the program and everything it started (the web view's processes
  // may otherwise still write into the temporary home while it is removed), then the driver.
  // The program is ended the way a desktop session ends it: whether the driver ends it after
  // the session is closed depends on the driver still running then.
  void stop_driver() {
    if (!driver_) return;
    ProcessGroupWatch program(descendants_of(driver_->pid()));
    if (!session_.empty()) {
      (void)driver_request(port_, boost::beast::http::verb::delete_, "/session/" + session_);
      session_.clear();
    }
    program.signal_all(SIGTERM);
    if (!program.wait_until(deadline_from_now())) {
      program.signal_all(SIGKILL);
      (void)program.wait_until(deadline_from_now());
    }
    (void)driver_->send_signal(SIGTERM);
    if (auto ended = driver_->wait_until(deadline_from_now()); !ended || !*ended) {
      (void)driver_->kill_and_wait();
    }
    driver_.reset();
  }

  std::optional<Json> request(boost::beast::http::verb method, const std::string& target,
                              const Json& body) {
    const auto answer = driver_request(port_, method, target, body.dump());
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = Json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value")) return std::nullopt;
    return parsed["value"];
  }

  TempDir home_;
  std::vector<std::string> extra_environment_;
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> driver_;
  std::string session_;
};

}  // namespace korvalen::desktop::testing
