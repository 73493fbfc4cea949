// The test engine's entry: the name it was started as (argv[0]'s file name) picks the engine it
// imitates: "sing-box" speaks sing-box's command line, anything else mihomo's. See behaviour.h
// for the file that makes it misbehave on purpose.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "behaviour.h"
#include "controller.h"
#include "engine_config.h"
#include "engine_log.h"
#include "engine_state.h"
#include "korvalen/platform/files.h"
#include "listener.h"
#include "mihomo_config.h"
#include "mixed_port.h"
#include "singbox_config.h"
#include "synthetic_connections.h"
#include "text_util.h"
#include "tun_device.h"

namespace korvalen::test_engine {
namespace {

namespace fs = std::filesystem;

// The releases the build pins: mihomo's tags carry a "v", sing-box's versions do not.
constexpr const char* kMihomoVersion = "v" KORVALEN_PINNED_MIHOMO_VERSION;
constexpr const char* kSingBoxVersion = KORVALEN_PINNED_SING_BOX_VERSION;

// Go's form of a failed open, such as "open config.json: no such file or directory", with the C
// library's capital lowered.
std::string read_error_text(const fs::path& path, int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "open " + path.string() + ": " + text;
}

// What both engines do once their configuration is read: listen, then serve until a signal.
struct Runtime {
  // Picks the log wording and what a failed listener means: mihomo logs the error and goes on,
  // sing-box dies with exit code 1.
  EngineKind kind;
  Behaviour behaviour;
  // The behaviour file's version if it names one, else the pinned release; filled in by main().
  std::string version;
  fs::path config_path;  // absolute
  fs::path home;         // mihomo's home directory
  // The path as messages name it: absolute and normalised for mihomo, as written on the command
  // line for sing-box.
  std::string shown_path;
  // Kept beyond start-up because a reload must parse the file in the same context as the first
  // read.
  ConfigReader read_config;  // the engine's own reading, with its home or working directory
};

// Both threads are detached and hold references, so the behaviour and the log must live until the
// process ends. serve() ensures that by not returning.
void start_tickers(const Behaviour& behaviour, EngineLog& log) {
  // Zero means no planned crash.
  if (behaviour.crash_after.count() > 0) {
    std::thread([&behaviour] {
      std::this_thread::sleep_for(behaviour.crash_after);
      std::fprintf(stderr, "%s\n", behaviour.crash_message.c_str());
      exit_now(behaviour.crash_exit_code);
    }).detach();
  }
  if (!behaviour.log_lines.empty()) {
    std::thread([&behaviour, &log] {
      // Repeats the lines in a cycle, sleeping before each one: with three lines, index 3 shows
      // the first again.
      for (std::size_t index = 0;; ++index) {
        std::this_thread::sleep_for(behaviour.stream_interval);
        const LogLine& line = behaviour.log_lines[index % behaviour.log_lines.size()];
        log.log(parse_log_level(line.level).value_or(LogLevel::Info), line.message);
      }
    }).detach();
  }
}

// Serves until SIGINT or SIGTERM; SIGHUP reloads the configuration file.
// The TUN device a configuration asks for (see tun_device.h).
void start_tun(const Runtime& runtime, EngineState& state, const std::string& tag, EngineLog& log) {
  // Carries the error text out of the locked block, so that the logging and the exit below happen
  // without the state's mutex.
  std::string failure;
  {
    std::lock_guard lock(state.mutex);
    auto made = apply_tun(state.config, runtime.behaviour);
    // Success may also hold false, meaning that no device was made; only a true value marks TUN as
    // running.
    state.tun_running = made && *made;
    if (made) return;
    failure = std::move(made).error();
  }
  // For mihomo a failed TUN device is an error line and the engine serves on; for sing-box it ends
  // the start.
  if (runtime.kind == EngineKind::Mihomo) {
    log.log(LogLevel::Error, "Start TUN listening error: " + failure);
    return;
  }
  log.fatal("start service: start inbound/tun[" + tag + "]: " + failure);
  exit_now(1);
}

void start_mixed_port(const Runtime& runtime, MixedPort& mixed, const EngineConfig& config,
                      EngineLog& log) {
  // Port 0 stands for a configuration without a mixed port. The behaviour switch leaves a
  // configured one closed without a log line.
  if (config.mixed_port == 0 || runtime.behaviour.no_mixed_port) return;
  const bool mihomo = runtime.kind == EngineKind::Mihomo;
  auto listening = mixed.apply(config.mixed_host, config.mixed_port);
  if (!listening && mihomo) {
    log.log(LogLevel::Error, "Start Mixed(http+socks) server error: " + listening.error());
  } else if (!listening) {
    log.fatal("start service: start inbound/mixed[" + config.mixed_tag + "]: " + listening.error());
    exit_now(1);
  } else if (mihomo) {
    log.log(LogLevel::Info, "Mixed(http+socks) proxy listening at: " + mixed.address());
  } else {
    log.log(LogLevel::Info,
            "inbound/mixed[" + config.mixed_tag + "]: tcp server started at " + mixed.address());
  }
}

// The configuration's other TCP inbounds (sing-box): each accepts and closes at once. They live
// as long as the process.
void start_tcp_inbounds(const Runtime& runtime, const EngineConfig& config, EngineLog& log) {
  if (runtime.behaviour.no_mixed_port) return;
  // Destroying a Listener stops it, so each one moves into this static vector, which keeps it
  // accepting after the function returns.
  static std::vector<std::unique_ptr<Listener>> listeners;
  for (const EngineConfig::Inbound& inbound : config.tcp_inbounds) {
    auto listener = std::make_unique<Listener>();
    // The client sees its connection succeed and then end, without any protocol being spoken.
    auto listening = listener->start(inbound.host, inbound.port, [](tcp::socket socket) {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    const std::string name = "inbound/" + inbound.type + "[" + inbound.tag + "]";
    if (!listening) {
      log.fatal("start service: start " + name + ": " + listening.error());
      exit_now(1);
    }
    log.log(LogLevel::Info, name + ": tcp server started at " + listener->address());
    listeners.push_back(std::move(listener));
  }
}

void start_controller(const Runtime& runtime, Controller& controller, const std::string& address,
                      const std::string& unix_path, EngineLog& log) {
  // The process stays up with its other ports open, but the controller accepts no connections and
  // no line is logged about it.
  if (runtime.behaviour.never_ready) return;
  const bool mihomo = runtime.kind == EngineKind::Mihomo;
  // Only mihomo gets the Unix socket. It is independent of the TCP controller: a failure here is
  // logged, and the TCP address is still tried.
  if (mihomo && !unix_path.empty()) {
    if (auto listening = controller.start_unix(unix_path); !listening) {
      log.log(LogLevel::Error, "External controller unix listen error: " + listening.error());
    } else {
      log.log(LogLevel::Info, "RESTful API unix listening at: " + unix_path);
    }
  }
  if (address.empty()) return;
  auto host_port = split_host_port(address);
  // A malformed address becomes the same kind of error as a failed bind, so both share the reports
  // below: "9090" yields "missing port in address 9090".
  Result<void, std::string> listening =
      host_port ? controller.start(host_port->host, host_port->port)
                : Result<void, std::string>(unexpected(host_port.error()));
  if (!listening && mihomo) {
    log.log(LogLevel::Error, "External controller listen error: " + listening.error());
  } else if (!listening) {
    log.fatal("start service: finish-start clash server: external controller listen error: " +
              listening.error());
    exit_now(1);
  } else if (mihomo) {
    log.log(LogLevel::Info, "RESTful API listening at: " + controller.address());
  } else {
    log.log(LogLevel::Info, "clash-api: restful api listening at " + controller.address());
  }
}

void reload_on_hangup(Runtime& runtime, const ControllerContext& context, EngineLog& log) {
  const bool mihomo = runtime.kind == EngineKind::Mihomo;
  auto text = platform::read_file(runtime.config_path);
  Result<EngineConfig, std::string> fresh =
      text ? runtime.read_config(*text)
           : Result<EngineConfig, std::string>(unexpected(text.error().to_string()));
  // Nothing has been applied yet, so a file that can't be read or parsed leaves the running
  // configuration in force.
  if (!fresh) {
    log.log(LogLevel::Error,
            (mihomo ? "Parse config error: " : "reload service: ") + fresh.error());
    return;
  }
  apply_reloaded_config(context, std::move(*fresh), true);
}

// Serves until SIGINT or SIGTERM; SIGHUP reloads the configuration file.
[[noreturn]] void serve(Runtime& runtime, EngineConfig config, EngineLog& log,
                        const sigset_t& signals) {
  const bool mihomo = runtime.kind == EngineKind::Mihomo;
  // Taken before the start delay, so the time sing-box reports at the end of its start includes
  // that delay.
  const auto started = std::chrono::steady_clock::now();
  log.configure(parse_log_level(config.log_level).value_or(LogLevel::Info), config.log_timestamp,
                config.log_disabled);
  // The reader collects these messages while no log is configured; they come out now, under the
  // configuration's own level and format.
  for (const auto& [level, message] : config.notes) {
    log.log(parse_log_level(level).value_or(LogLevel::Info), message);
  }
  // Copied out before `config` is moved into the state below.
  const std::string controller_address = config.controller;
  const std::string controller_unix = config.controller_unix;
  // The start-up steps read this copy, so they need no lock although the state's configuration may
  // change once the controller answers.
  const EngineConfig listeners = config;
  // The state and the objects after it are locals, yet threads may keep referring to them, because
  // this function ends only with the process.
  EngineState state(std::move(config));
  // Runs before any port opens, so the first client already sees the stored selections.
  state.restore_from_cache();
  ConnectionTable connections;
  add_synthetic_connections(runtime.behaviour, state, connections);
  MixedPort mixed(state, connections, log);
  ControllerContext context{state,
                            connections,
                            log,
                            mixed,
                            runtime.behaviour,
                            runtime.version,
                            runtime.config_path,
                            runtime.home,
                            runtime.read_config};
  Controller controller(context);

  if (mihomo) log.log(LogLevel::Info, "Initial configuration complete, total time: 1ms");
  // The process is alive during this delay but none of its ports is open yet.
  std::this_thread::sleep_for(runtime.behaviour.start_delay);
  start_mixed_port(runtime, mixed, listeners, log);
  start_tcp_inbounds(runtime, listeners, log);
  start_tun(runtime, state, listeners.tun_tag, log);
  // The controller comes last: once it answers, the proxy ports and the TUN device have already
  // been tried.
  start_controller(runtime, controller, controller_address, controller_unix, log);
  if (!mihomo) {
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    char text[64];
    std::snprintf(text, sizeof text, "sing-box started (%.2fs)", elapsed.count());
    log.log(LogLevel::Info, text);
  }
  // The crash delay and the log interval count from here, after the listeners, not from the start
  // of the process.
  start_tickers(runtime.behaviour, log);

  for (;;) {
    int signal_number = 0;
    // Takes one pending signal of the set that main() blocked; a failed wait is simply repeated.
    if (::sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGHUP) {
      reload_on_hangup(runtime, context, log);
      continue;
    }
    // SIGINT still ends the engine when SIGTERM is ignored.
    if (signal_number == SIGTERM && runtime.behaviour.ignore_sigterm) {
      log.log(LogLevel::Info, "test engine: ignoring SIGTERM");
      continue;
    }
    if (mihomo) log.log(LogLevel::Warning, "Mihomo shutting down");
    exit_now(0);
  }
}

// Prints the behaviour file's start-up lines, waits its delay, and dies its fatal death.
void before_start(const Runtime& runtime, EngineLog& log) {
  for (const LogLine& line : runtime.behaviour.log) {
    log.log(parse_log_level(line.level).value_or(LogLevel::Info), line.message);
  }
  // The start delay is waited here only on the fatal path; a normal start waits it in serve(), so
  // it is not spent twice.
  if (runtime.behaviour.fatal) {
    std::this_thread::sleep_for(runtime.behaviour.start_delay);
    log.fatal(*runtime.behaviour.fatal);
    exit_now(runtime.behaviour.exit_code);
  }
}

// --- mihomo --------------------------------------------------------------------------------

constexpr const char* kMihomoUsage =
    "  -age-secret-key string\n"
    "    \tspecify age secret key to decrypt configuration\n"
    "  -config string\n"
    "    \tspecify base64-encoded configuration string\n"
    "  -d string\n"
    "    \tset configuration directory\n"
    "  -ext-ctl string\n"
    "    \toverride external controller address\n"
    "  -ext-ctl-pipe string\n"
    "    \toverride external controller pipe address\n"
    "  -ext-ctl-routing-mark int\n"
    "    \toverride external controller routing mark\n"
    "  -ext-ctl-tls string\n"
    "    \toverride external controller tls address\n"
    "  -ext-ctl-unix string\n"
    "    \toverride external controller unix address\n"
    "  -ext-ui string\n"
    "    \toverride external ui directory\n"
    "  -f string\n"
    "    \tspecify configuration file\n"
    "  -m\tset geodata mode\n"
    "  -post-down string\n"
    "    \tset post-down script\n"
    "  -post-up string\n"
    "    \tset post-up script\n"
    "  -secret string\n"
    "    \toverride secret for RESTful API\n"
    "  -t\ttest configuration and exit\n"
    "  -v\tshow current version of mihomo\n";

// Help that was asked for exits with 0 and a bad flag with 2; both print to stderr.
[[noreturn]] void mihomo_usage(const std::string& program, int code) {
  std::fprintf(stderr, "Usage of %s:\n%s", program.c_str(), kMihomoUsage);
  exit_now(code);
}

// An unset variable and an empty one look the same to the callers, so neither overrides anything.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Reads the flags, settles the home directory and the configuration, then either reports the test
// result for -t or serves. Each path ends the process.
[[noreturn]] void run_mihomo(const std::vector<std::string>& args, Runtime& runtime,
                             const sigset_t& signals) {
  // Flags that take a value, and flags that are switches.
  static const std::map<std::string, bool> kFlags = {{"d", true},
                                                     {"f", true},
                                                     {"config", true},
                                                     {"age-secret-key", true},
                                                     {"ext-ui", true},
                                                     {"ext-ctl", true},
                                                     {"ext-ctl-tls", true},
                                                     {"ext-ctl-unix", true},
                                                     {"ext-ctl-pipe", true},
                                                     {"ext-ctl-routing-mark", true},
                                                     {"secret", true},
                                                     {"post-up", true},
                                                     {"post-down", true},
                                                     {"t", false},
                                                     {"v", false},
                                                     {"m", false},
                                                     {"h", false},
                                                     {"help", false}};
  // Keyed by the flag's name without dashes; a repeated flag keeps its last value.
  std::map<std::string, std::string> values;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // Go's flag package stops at the first operand
    // One dash or two mean the same: "-d" and "--d" both become "d".
    arg = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_value;
    // "-d=/tmp/x" gives the name "d" and the value "/tmp/x". Only the first equals sign splits, so
    // a value may contain more of them.
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const auto flag = kFlags.find(arg);
    if (flag == kFlags.end()) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", arg.c_str());
      mihomo_usage(args[0], 2);
    }
    if (arg == "h" || arg == "help") mihomo_usage(args[0], 0);
    if (!flag->second) {
      // A switch does not take the next argument as its value: "-t=false" turns it off, whereas in
      // "-t false" it is on and parsing stops at "false".
      values[arg] = inline_value.value_or("true");
      continue;
    }
    if (!inline_value && i + 1 >= args.size()) {
      std::fprintf(stderr, "flag needs an argument: -%s\n", arg.c_str());
      mihomo_usage(args[0], 2);
    }
    // The next argument is taken whatever it looks like, so "-d -t" names a directory "-t".
    values[arg] = inline_value ? *inline_value : args[++i];
  }
  // A flag that was given wins over the environment variable even when its value is empty.
  const auto value = [&](const char* flag, const char* variable) {
    const auto found = values.find(flag);
    return found != values.end() ? found->second : environment(variable);
  };

  if (values.count("v") != 0 && values["v"] != "false") {
    std::printf("Mihomo Meta %s linux amd64 with go1.24.0 Sat Feb  8 15:41:26 UTC 2025\n",
                runtime.version.c_str());
    std::printf("Use tags: with_gvisor\n");
    exit_now(0);
  }
  EngineLog log(EngineKind::Mihomo, false);
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  std::string home = value("d", "CLASH_HOME_DIR");
  if (home.empty()) home = environment("HOME") + "/.config/mihomo";
  // A relative directory is joined to the working directory and cleaned, as Go's filepath.Join
  // does: the engine names it so in its messages.
  fs::path home_dir = fs::path(home);
  if (home_dir.is_relative()) {
    // Normalising keeps a trailing slash, which shows as an empty filename: "conf/" under /work
    // becomes "/work/conf/", and its parent path is "/work/conf". The root directory is left as it
    // is.
    home_dir = (cwd / home_dir).lexically_normal();
    if (home_dir.filename().empty() && home_dir != home_dir.root_path()) {
      home_dir = home_dir.parent_path();
    }
  }
  std::string file = value("f", "CLASH_CONFIG_FILE");
  fs::path config_path = file.empty() ? home_dir / "config.yaml" : fs::path(file);
  // A relative -f is taken from the working directory, not from the home directory.
  if (!config_path.is_absolute()) config_path = cwd / config_path;
  runtime.config_path = config_path.lexically_normal();
  runtime.home = home_dir;
  runtime.shown_path = runtime.config_path.string();
  const MihomoReadContext read_context{home_dir, runtime.version};
  // Captures the context by value, since reloads call this long after start-up.
  runtime.read_config = [read_context](const std::string& text) {
    return parse_mihomo_config(text, read_context);
  };

  // Comes before the file is read, because a missing configuration is created and by default lives
  // in this directory.
  if (auto made = platform::ensure_dir(home_dir); !made) {
    log.fatal("Initial configuration directory error: " + made.error().to_string());
    exit_now(1);
  }
  const bool test_only = values.count("t") != 0 && values["t"] != "false";
  std::string text;
  const std::string inline_config = value("config", "CLASH_CONFIG_STRING");
  // An inline configuration replaces the file's text, and the file is not read at this point.
  if (!inline_config.empty()) {
    std::string decode_error;
    auto decoded = decode_base64(inline_config, decode_error);
    if (!decoded) {
      log.fatal("Initial configuration error: " + decode_error);
      exit_now(1);
    }
    text = *decoded;
  } else {
    auto read = platform::read_file(runtime.config_path);
    // Only a missing file is replaced by a minimal one, which is also written to disk, even under
    // -t. Any other read error is fatal.
    if (!read && read.error().kind() == platform::IoErrorKind::NotFound) {
      log.log(LogLevel::Info, "Can't find config, create a initial config file");
      text = "mixed-port: 7890\n";
      if (auto written = platform::write_file_atomic(runtime.config_path, text); !written) {
        log.fatal("Initial configuration directory error: " + written.error().to_string());
        exit_now(1);
      }
    } else if (!read) {
      log.fatal("Parse config error: " + read.error().to_string());
      exit_now(1);
    } else {
      text = std::move(*read);
    }
  }
  // Empty text is turned into an error here, without reaching the parser. The error stays in
  // `config` until the test or start path below reports it.
  Result<EngineConfig, std::string> config =
      text.empty() ? Result<EngineConfig, std::string>(
                         unexpected("configuration file " + runtime.shown_path + " is empty"))
                   : runtime.read_config(text);
  if (config) {
    const std::string controller = value("ext-ctl", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER");
    // An empty override leaves the configuration's value alone.
    if (!controller.empty()) config->controller = controller;
    const std::string unix_path = value("ext-ctl-unix", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX");
    if (!unix_path.empty()) config->controller_unix = unix_path;
    // Unlike the controller address, a secret can be overridden with nothing: "-secret=" clears
    // it, while an empty environment variable changes nothing.
    if (values.count("secret") != 0 || !environment("CLASH_OVERRIDE_SECRET").empty()) {
      config->secret = value("secret", "CLASH_OVERRIDE_SECRET");
    }
  }
  log.log(LogLevel::Info, "Start initial configuration in progress");
  if (test_only) {
    if (!config) {
      // The engine hands the error text to its logger as the format string.
      log.log(LogLevel::Error, go_format_without_arguments(config.error()));
      // An inline configuration has no file to name; printf ignores the argument its format does
      // not use.
      std::printf(inline_config.empty() ? "configuration file %s test failed\n"
                                        : "configuration test failed\n",
                  runtime.shown_path.c_str());
      exit_now(1);
    }
    std::printf("configuration file %s test is successful\n", runtime.shown_path.c_str());
    exit_now(0);
  }
  // Runs before the parse error is reported, so a fatal line from the behaviour file wins over a
  // broken configuration.
  before_start(runtime, log);
  if (!config) {
    log.fatal("Parse config error: " + config.error());
    exit_now(1);
  }
  serve(runtime, std::move(*config), log, signals);
}

// --- sing-box ------------------------------------------------------------------------------

constexpr const char* kSingBoxUsage =
    "Usage:\n"
    "  sing-box [command]\n\n"
    "Available Commands:\n"
    "  check       Check configuration\n"
    "  run         Run service\n"
    "  version     Print current version of sing-box\n\n"
    "Flags:\n"
    "  -c, --config stringArray             set configuration file path\n"
    "  -C, --config-directory stringArray   set configuration directory path\n"
    "  -D, --directory string               set working directory\n"
    "      --disable-color                  disable color output\n"
    "  -h, --help                           help for sing-box\n";

// Exits with 1 for any command-line mistake, where the mihomo side uses 2.
[[noreturn]] void singbox_error(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(), kSingBoxUsage);
  exit_now(1);
}

// Parses the command line, answers `version` without touching a configuration, and for `run` and
// `check` reads the file. `check` stops after the reading, `run` goes on to serve.
[[noreturn]] void run_singbox(const std::vector<std::string>& args, Runtime& runtime,
                              const sigset_t& signals) {
  std::string command;
  std::vector<std::string> configs;
  std::string directory;
  bool disable_color = false;
  bool name_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // The command may stand before, between or after the flags. A lone "-" counts as an operand,
    // and a second operand is an error.
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      if (!command.empty())
        singbox_error("unknown command \"" + arg + "\" for \"sing-box " + command + "\"");
      command = arg;
      continue;
    }
    std::optional<std::string> inline_value;
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    // Prefers the part after "=", else consumes the next argument. singbox_error() does not
    // return, so args[++i] stays in range.
    const auto take_value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) singbox_error("flag needs an argument: " + arg);
      return args[++i];
    };
    if (arg == "-c" || arg == "--config") {
      configs.push_back(take_value());
    } else if (arg == "-D" || arg == "--directory") {
      directory = take_value();
    } else if (arg == "-C" || arg == "--config-directory") {
      // The directory is not used, but its value must be consumed or the loop would take it for
      // the command.
      take_value();
    } else if (arg == "--disable-color") {
      disable_color = true;
    } else if (arg == "-n" || arg == "--name") {
      name_only = true;
    } else if (arg == "-h" || arg == "--help") {
      std::printf("%s", kSingBoxUsage);
      exit_now(0);
    } else if (arg.rfind("--", 0) == 0) {
      singbox_error("unknown flag: " + arg);
    } else {
      // Names the first letter only: "-xyz" is reported as 'x' in -xyz.
      singbox_error("unknown shorthand flag: '" + arg.substr(1, 1) + "' in " + arg);
    }
  }
  // Starting without a command is no error: it prints the usage to stdout and exits with 0.
  if (command.empty()) {
    std::printf("%s", kSingBoxUsage);
    exit_now(0);
  }
  if (command == "version") {
    if (name_only) {
      std::printf("%s\n", runtime.version.c_str());
      exit_now(0);
    }
    std::printf("sing-box version %s\n\n", runtime.version.c_str());
    std::printf("Environment: go1.24.0 linux/amd64\n");
    std::printf("Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_clash_api\n");
    std::printf("Revision: 0000000000000000000000000000000000000000\n");
    std::printf("CGO: disabled\n");
    exit_now(0);
  }
  if (command != "run" && command != "check") {
    singbox_error("unknown command \"" + command + "\" for \"sing-box\"");
  }
  EngineLog log(EngineKind::SingBox, !disable_color);
  if (!directory.empty()) {
    if (auto made = platform::ensure_dir(directory); !made) {
      log.fatal("create working directory: " + made.error().to_string());
      exit_now(1);
    }
    // Done before any configuration path is resolved, so "-D /work -c a.json" reads /work/a.json.
    if (::chdir(directory.c_str()) != 0) {
      log.fatal("chdir " + directory + ": " + std::strerror(errno));
      exit_now(1);
    }
  }
  // Several -c files are merged by the real engine; the test engine reads the first.
  const std::string shown = configs.empty() ? "config.json" : configs.front();
  std::error_code error;
  runtime.shown_path = shown;
  // Made absolute for later reloads, while messages keep the path as written.
  runtime.config_path = fs::absolute(shown, error);
  auto text = platform::read_file(shown);
  if (!text) {
    // A code of 0 means that no system error number is known, so the error's own text is shown
    // instead of Go's form.
    const int os_error = text.error().os_code();
    log.fatal("read config at " + shown + ": " +
              (os_error != 0 ? read_error_text(shown, os_error) : text.error().to_string()));
    exit_now(1);
  }
  const bool start = command == "run";
  // `start` tells the reader whether the engine will run or the file is only being checked.
  const SingBoxReadContext read_context{shown, fs::current_path(error), start};
  // Reloads get a single error string from this reader. The first read below uses
  // read_singbox_config() instead, whose error keeps the log lines apart from the fatal one.
  runtime.read_config = [read_context](const std::string& config_text) {
    return parse_singbox_config(config_text, read_context);
  };
  auto config = read_singbox_config(*text, read_context);
  if (!config) {
    // These lines lead up to the failure, so they are logged before the fatal message.
    for (const auto& [level, message] : config.error().lines) {
      log.log(parse_log_level(level).value_or(LogLevel::Error), message);
    }
    log.fatal(config.error().fatal);
    exit_now(1);
  }
  // `check` prints the build's warnings itself; `run` logs them once its log is set up.
  if (!start) {
    for (const auto& [level, message] : config->notes) {
      log.log(parse_log_level(level).value_or(LogLevel::Warning), message);
    }
  }
  // Reaching this point means the configuration was read without error, which `check` reports as
  // exit code 0.
  if (command == "check") exit_now(0);
  before_start(runtime, log);
  serve(runtime, std::move(*config), log, signals);
}

}  // namespace
}  // namespace korvalen::test_engine

// Picks the engine from the program's name, blocks the signals, loads the behaviour file and
// passes control to that engine's command line, from which it does not come back.
int main(int argc, char** argv) {
  using namespace korvalen::test_engine;
  std::vector<std::string> args(argv, argv + argc);
  // A process can be started with an empty argument list, and args[0] is read right below and in
  // the usage text.
  if (args.empty()) args.emplace_back("mihomo");
  const std::filesystem::path invoked(args[0]);
  // Only the file name counts, so "/opt/x/sing-box" is sing-box, and a name that differs in any
  // way is mihomo.
  const EngineKind kind =
      invoked.filename() == "sing-box" ? EngineKind::SingBox : EngineKind::Mihomo;

  // Signals are taken by sigwait in the main thread only; every thread started later inherits
  // the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // sigwait() needs its signals blocked; otherwise SIGTERM would take its default action and kill
  // the process before the loop in serve() could see it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-write must not kill the engine.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code error;
  // The behaviour file is looked up beside the program as invoked. A bare name was found through
  // PATH and holds no directory, so the kernel's link to the running executable supplies it.
  std::filesystem::path own_directory =
      invoked.has_parent_path()
          ? invoked.parent_path()
          : std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  auto behaviour = load_behaviour(own_directory);
  if (!behaviour) {
    // No engine log exists yet, so the error goes straight to stderr.
    std::fprintf(stderr, "%s\n", behaviour.error().c_str());
    return 125;
  }
  // The paths and the reader stay empty until the engine's own function has parsed its flags. The
  // version follows on the next line because it depends on the behaviour just moved in.
  Runtime runtime{kind, std::move(*behaviour), "", {}, {}, "", {}};
  runtime.version = runtime.behaviour.version.value_or(
      kind == EngineKind::Mihomo ? kMihomoVersion : kSingBoxVersion);
  // Does not return, so the mihomo call below is reached for that engine only.
  if (kind == EngineKind::SingBox) run_singbox(args, runtime, signals);
  run_mihomo(args, runtime, signals);
}
