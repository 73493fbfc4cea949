// GET, PATCH and PUT /configs: the running settings, their partial update, and the reload.

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "controller_api.h"
#include "korvalen/platform/files.h"
#include "mihomo_config.h"
#include "text_util.h"
#include "tun_device.h"

namespace korvalen::test_engine {
namespace {

constexpr const char* kTunFailure = "Start TUN listening error: ";

// The TUN section as the controller shows it: whether the device runs, and the stack's name in
// the engine's spelling (a PATCH may have set it in any letter case).
// A running device shows the listener's own settings, which fill in the largest GSO size.
Json mihomo_tun(const EngineConfig& c, bool running) {
  // The keys that may stand ahead of a filled-in gso-max-size. The first configured key outside
  // this set triggers the insertion just before itself: with enable, stack, mtu and auto-redirect
  // configured, it lands between mtu and auto-redirect.
  static const std::set<std::string> kBeforeGsoSize = {"enable",     "device",
                                                       "stack",      "dns-hijack",
                                                       "auto-route", "auto-detect-interface",
                                                       "mtu",        "gso"};
  Json tun = Json::object();
  // A size named in the configuration is copied by the loop like any other key, so only a running
  // device without one gets the filled-in value.
  const bool fill_gso_size = running && !c.tun.contains("gso-max-size");
  for (const auto& [key, value] : c.tun.items()) {
    if (fill_gso_size && kBeforeGsoSize.count(key) == 0 && !tun.contains("gso-max-size")) {
      tun["gso-max-size"] = 65536;
    }
    tun[key] = value;
  }
  // Set after the copy so that the real state replaces the configured wish: a device that was
  // asked for but failed to start shows enable as false.
  tun["enable"] = running;
  // Lower-casing first lets "SYSTEM" and "system" both come out as "System". A missing or unknown
  // stack is shown as "gVisor".
  const std::string stack = lower_ascii(tun.value("stack", "gvisor"));
  tun["stack"] = stack == "system" ? "System" : stack == "mixed" ? "Mixed" : "gVisor";
  return tun;
}

}  // namespace

// Filters a copy, so the configured mode list stays whole. It reads the state without locking:
// get_configs and patch_configs already hold the state lock when they call it.
std::vector<std::string> Api::listed_modes() const {
  std::vector<std::string> modes = state_.config.mode_list;
  const std::vector<std::string>& dropped = context_.behaviour.dropped_modes;
  std::erase_if(modes, [&](const std::string& mode) {
    return std::any_of(dropped.begin(), dropped.end(),
                       [&](const std::string& gone) { return iequals_ascii(gone, mode); });
  });
  return modes;
}

// Builds the whole body under the state lock, so the reply is one consistent snapshot even while a
// PATCH is waiting. For sing-box only the mode, the mode list and the log level come from the
// state; the rest are constants.
Reply Api::get_configs() {
  std::lock_guard lock(state_.mutex);
  const EngineConfig& c = state_.config;
  if (!mihomo()) {
    std::string level = c.log_level;
    // Folds the levels at both ends into their neighbours: trace is shown as debug, fatal and
    // panic as error, and other levels pass unchanged. The stored level is not touched.
    if (level == "trace") level = "debug";
    if (level == "fatal" || level == "panic") level = "error";
    return json_reply(Json{{"port", 0},
                           {"socks-port", 0},
                           {"redir-port", 0},
                           {"tproxy-port", 0},
                           {"mixed-port", 0},
                           {"allow-lan", false},
                           {"bind-address", "*"},
                           {"mode", c.mode},
                           {"mode-list", listed_modes()},
                           {"log-level", level},
                           {"ipv6", false},
                           {"tun", nullptr}});
  }
  // What the configuration set up, with what the controller can change taken from the live state.
  Json general = c.general;
  // These assignments overwrite whatever the loaded configuration put under the same keys, so
  // values changed by a PATCH win over those in the file.
  general["port"] = c.port;
  general["socks-port"] = c.socks_port;
  general["redir-port"] = c.redir_port;
  general["tproxy-port"] = c.tproxy_port;
  // Asks the mixed port object itself and not c.mixed_port, because patch_configs stores the
  // wanted port before it tries to apply it and the two can differ after a failure.
  general["mixed-port"] = context_.mixed.port();
  general["tun"] = mihomo_tun(c, state_.tun_running);
  general["allow-lan"] = c.allow_lan;
  general["bind-address"] = c.bind_address;
  general["mode"] = c.mode;
  general["unified-delay"] = c.unified_delay;
  general["log-level"] = c.log_level;
  general["ipv6"] = c.ipv6;
  return json_reply(general);
}

// For sing-box only "mode" has an effect. For mihomo the call runs in three stages: check every
// value, change the state under the lock, then set the log level and apply the mixed port with the
// lock released. Failures in the TUN device or the mixed port are logged and the call still
// answers 204.
Reply Api::patch_configs(const Request& request) {
  // With exceptions turned off, broken JSON yields a discarded value instead of a throw. Valid
  // JSON that is not an object, such as an array, is refused as well.
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return body_invalid();
  if (!mihomo()) {
    if (body.contains("mode")) {
      if (!body["mode"].is_string()) return body_invalid();
      const std::string wanted = body["mode"].get<std::string>();
      std::lock_guard lock(state_.mutex);
      // The search runs over the listed modes, so one dropped by the behaviour file cannot be
      // selected. An unknown mode changes nothing and is still answered with 204.
      const std::vector<std::string> modes = listed_modes();
      // An exact match is preferred, which matters when two listed modes differ only in letter
      // case. Otherwise the first match without regard to case is taken, and the list's spelling
      // is stored: "GLOBAL" selects "Global" if that is how it is listed.
      auto found = std::find(modes.begin(), modes.end(), wanted);
      if (found == modes.end()) {
        found = std::find_if(modes.begin(), modes.end(),
                             [&](const std::string& mode) { return iequals_ascii(mode, wanted); });
      }
      if (found != modes.end()) {
        state_.config.mode = *found;
        state_.store_mode();
      }
    }
    return no_content();
  }
  // Every value is checked before anything changes: a wrong type fails the whole call.
  const auto type_ok = [&](const char* key, bool (nlohmann::json::*is)() const) {
    // An absent key passes. A key that is present with null fails, since null is neither boolean,
    // string nor object.
    return !body.contains(key) || (body[key].*is)();
  };
  // The range check must come before the conversions to std::uint16_t below: 65536 would otherwise
  // wrap to 0. Zero is accepted, while 80.5 and "80" are refused because they are not JSON
  // integers.
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}) {
    // The body is const, and operator[] on a const JSON object must not be given a missing key,
    // hence the contains test before each access.
    if (!body.contains(key)) continue;
    if (!body[key].is_number_integer() || body[key].get<std::int64_t>() < 0 ||
        body[key].get<std::int64_t>() > 65535) {
      return body_invalid();
    }
  }
  if (!type_ok("allow-lan", &nlohmann::json::is_boolean) ||
      !type_ok("ipv6", &nlohmann::json::is_boolean) ||
      !type_ok("bind-address", &nlohmann::json::is_string) ||
      !type_ok("mode", &nlohmann::json::is_string) ||
      !type_ok("log-level", &nlohmann::json::is_string) ||
      !type_ok("tun", &nlohmann::json::is_object)) {
    return body_invalid();
  }
  // Both stay empty unless the body supplies a valid value, and empty means "leave as it is" in
  // the steps that follow.
  std::string mode;
  std::string level;
  if (body.contains("mode")) {
    // The lower-case form is both checked and stored, so "Global" is kept as "global".
    mode = lower_ascii(body["mode"].get<std::string>());
    if (!is_mihomo_mode(mode)) return body_invalid();
  }
  if (body.contains("log-level")) {
    level = lower_ascii(body["log-level"].get<std::string>());
    if (!is_mihomo_log_level(level)) return body_invalid();
  }
  // These carry the results out of the locked block, so that logging and applying the mixed port
  // do not hold up handlers waiting for the state lock.
  int mixed_port = 0;
  std::string mixed_host;
  std::string tun_failure;
  {
    std::lock_guard lock(state_.mutex);
    EngineConfig& c = state_.config;
    if (!mode.empty()) c.mode = mode;
    if (!level.empty()) c.log_level = level;
    if (body.contains("allow-lan")) c.allow_lan = body["allow-lan"].get<bool>();
    if (body.contains("ipv6")) c.ipv6 = body["ipv6"].get<bool>();
    if (body.contains("bind-address")) c.bind_address = body["bind-address"].get<std::string>();
    if (body.contains("port")) c.port = body["port"].get<std::uint16_t>();
    if (body.contains("socks-port")) c.socks_port = body["socks-port"].get<std::uint16_t>();
    if (body.contains("redir-port")) c.redir_port = body["redir-port"].get<std::uint16_t>();
    if (body.contains("tproxy-port")) c.tproxy_port = body["tproxy-port"].get<std::uint16_t>();
    if (body.contains("mixed-port")) c.mixed_port = body["mixed-port"].get<int>();
    if (body.contains("tun")) {
      // `enable` is taken literally (absent means off); the rest merges onto the last tun.
      for (const auto& [key, value] : body["tun"].items()) c.tun[key] = value;
      // The merge alone would leave an earlier enable standing. A body of {"tun": {"stack":
      // "mixed"}} therefore changes the stack and also turns the device off.
      c.tun["enable"] = body["tun"].value("enable", false);
      c.tun_wanted = c.tun["enable"].get<bool>();
      auto made = apply_tun(c, context_.behaviour);
      // Running needs both a successful call and a true result. An error counts as not running,
      // and its text is kept for the log.
      state_.tun_running = made && *made;
      if (!made) tun_failure = std::move(made).error();
    }
    // Every call re-creates the inbounds from the merged settings.
    c.mixed_host = mixed_host_for(c.allow_lan, c.bind_address);
    // Taken from the merged settings and not from the body, so a PATCH that names only "mode"
    // applies the stored mixed port again.
    mixed_port = c.mixed_port;
    mixed_host = c.mixed_host;
  }
  // The new level is set before the failures below are logged, so it already governs them. The
  // dereference relies on the level check made earlier.
  if (!level.empty()) context_.log.set_level(*parse_log_level(level));
  if (!tun_failure.empty()) context_.log.log(LogLevel::Error, kTunFailure + tun_failure);
  auto applied = context_.mixed.apply(mixed_host, mixed_port);
  if (!applied) {
    context_.log.log(LogLevel::Error, "Start Mixed(http+socks) server error: " + applied.error());
  }
  return no_content();
}

// Settles the configuration text first, then plays the behaviour file's step for this reload, and
// only then parses and applies the text. Nothing in the running settings changes before the last
// step, so each refusal leaves them as they were. For sing-box the body is not even read.
Reply Api::put_configs(const Request& request, const Query& query) {
  if (!mihomo()) return no_content();
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return body_invalid();
  // Checked up front because value() throws when the key exists with a type other than string.
  if ((body.contains("path") && !body["path"].is_string()) ||
      (body.contains("payload") && !body["payload"].is_string())) {
    return body_invalid();
  }
  const std::string payload = body.value("payload", "");
  std::string text = payload;
  // A non-empty payload wins: the path is then neither checked nor read, even if both are given.
  if (payload.empty()) {
    std::filesystem::path path = body.value("path", "");
    if (!path.empty() && !path.is_absolute()) {
      return message_reply(http::status::bad_request, "path is not a absolute path");
    }
    // The engine's own file needs no check; any other must lie below the home directory.
    if (!path.empty()) {
      auto allowed = safe_path(path.string(), context_.home);
      if (!allowed) return message_reply(http::status::bad_request, allowed.error());
    }
    if (path.empty()) path = context_.config_path;
    auto read = platform::read_file(path);
    if (!read) return message_reply(http::status::bad_request, read.error().to_string());
    text = std::move(*read);
  }
  // The behaviour file's turn for this reload: the engine is reading and applying it now.
  ReloadStep step;
  {
    std::lock_guard lock(context_.counters->mutex);
    // The count before the increment is the index: the first reload takes entry 0, the second
    // entry 1. Once the list is used up, the default step applies. Requests refused above do not
    // use up an entry.
    const std::size_t attempt = context_.counters->reloads++;
    if (attempt < context_.behaviour.reloads.size()) step = context_.behaviour.reloads[attempt];
  }
  if (step.crash) {
    std::fprintf(stderr, "%s\n", context_.behaviour.crash_message.c_str());
    exit_now(context_.behaviour.crash_exit_code);
  }
  // No lock is held during this wait or the polling below, so a slow reload does not block
  // handlers that need the state.
  std::this_thread::sleep_for(context_.behaviour.scaled(step.delay));
  // Busy loading for as long as the test keeps the file.
  if (step.hold_while_exists) {
    std::error_code error;
    // The error_code overload returns false on a failure, so a file system error ends the wait
    // instead of throwing.
    while (std::filesystem::exists(*step.hold_while_exists, error)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The refusal for this one reload takes precedence over the general one. Both come before
  // parsing, so even an invalid text gets the planned message.
  if (step.reject) return message_reply(http::status::bad_request, *step.reject);
  if (context_.behaviour.reject_reload) {
    return message_reply(http::status::bad_request, *context_.behaviour.reject_reload);
  }
  auto fresh = context_.read_config(text);
  if (!fresh) return message_reply(http::status::bad_request, fresh.error());
  for (const auto& [level, message] : fresh->notes) {
    // A note whose level name is unknown is logged as Info, so it is not lost.
    context_.log.log(parse_log_level(level).value_or(LogLevel::Info), message);
  }
  // Only the exact text "true" re-applies the ports; "1" or a missing parameter leaves the
  // listeners alone.
  apply_reloaded_config(context_, std::move(*fresh), query_value(query, "force") == "true");
  return no_content();
}

}  // namespace korvalen::test_engine
