/*
 * Answers the engine's HTTP controller over TCP or a unix socket. Each accepted connection gets
 * its own Api object, whose loop reads a request, matches its path to a route, checks method and
 * secret, and then either hands the socket to a stream or builds a reply that the behaviour file
 * may still alter. The connections share one context: the configuration is read and replaced under
 * the state mutex, and the use counts of canned answers have a mutex of their own. A reload swaps
 * the configuration under that state mutex first and touches the log level and the mixed listener
 * afterwards.
 */
#include "controller.h"

#include <algorithm>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>

#include "controller_api.h"
#include "text_util.h"
#include "tun_device.h"

namespace korvalen::test_engine {

// Maps path segments to a route, the name taken from the path, and the methods the route takes.
// The methods are only listed here; serve compares them, so a known path with a wrong method gets
// 405 and not 404.
Api::Match Api::match(const std::vector<std::string>& s) const {
  using V = http::verb;
  // "*" stands for exactly one segment and the lengths must agree, so proxies/HK-01/delay cannot
  // match the two-part proxies pattern.
  const auto is = [&](std::initializer_list<std::string_view> parts) {
    if (s.size() != parts.size()) return false;
    std::size_t i = 0;
    for (std::string_view part : parts) {
      if (part != "*" && s[i] != part) return false;
      ++i;
    }
    return true;
  };
  if (s.empty()) return {Route::Root, "", {V::get}};
  if (is({"version"})) return {Route::Version, "", {V::get}};
  if (is({"configs"})) return {Route::Configs, "", {V::get, V::patch, V::put}};
  if (is({"proxies"})) return {Route::Proxies, "", {V::get}};
  if (is({"proxies", "*"})) {
    if (mihomo()) return {Route::Proxy, s[1], {V::get, V::put, V::delete_}};
    return {Route::Proxy, s[1], {V::get, V::put}};
  }
  if (is({"proxies", "*", "delay"})) return {Route::ProxyDelay, s[1], {V::get}};
  if (is({"group"})) return {Route::Groups, "", {V::get}};
  if (is({"group", "*"})) return {Route::Group, s[1], {V::get}};
  if (is({"group", "*", "delay"})) return {Route::GroupDelay, s[1], {V::get}};
  if (is({"rules"})) return {Route::Rules, "", {V::get}};
  if (is({"connections"})) return {Route::Connections, "", {V::get, V::delete_}};
  if (is({"connections", "*"})) return {Route::Connection, s[1], {V::delete_}};
  if (is({"traffic"})) return {Route::Traffic, "", {V::get}};
  if (is({"memory"})) return {Route::Memory, "", {V::get}};
  if (is({"logs"})) return {Route::Logs, "", {V::get}};
  if (is({"dns", "query"})) return {Route::DnsQuery, "", {V::get}};
  if (is({"providers", "proxies"})) return {Route::ProxyProviders, "", {V::get}};
  if (is({"providers", "rules"})) return {Route::RuleProviders, "", {V::get}};
  if (is({"cache", "fakeip", "flush"})) return {Route::FakeIpFlush, "", {V::post}};
  // For mihomo the path falls through to the empty match, so it is answered as an unknown path,
  // not as a wrong method.
  if (is({"cache", "dns", "flush"}) && !mihomo()) return {Route::DnsFlush, "", {V::post}};
  return {};
}

bool Api::authorized(const Request& request, const Query& query) const {
  if (unix_socket_) return true;
  std::string secret;
  {
    // The secret is copied under the lock because a reload may replace the configuration at the
    // same time; the comparison then runs without holding the mutex.
    std::lock_guard lock(state_.mutex);
    secret = state_.config.secret;
  }
  if (secret.empty()) return true;
  // Browsers cannot set headers on a WebSocket, so an upgrade may carry the secret as ?token=.
  const auto token = query.find("token");
  // A non-empty token on an upgrade decides alone: if it is wrong, the Authorization header is not
  // consulted.
  if (is_websocket_upgrade(request) && token != query.end() && !token->second.empty()) {
    return constant_time_equal(token->second, secret);
  }
  const std::string header(request[http::field::authorization]);
  const std::string_view scheme = "Bearer ";
  // The scheme must match exactly, case and single space included. A missing header is an empty
  // string and fails here.
  if (header.compare(0, scheme.size(), scheme) != 0) return false;
  return constant_time_equal(std::string_view(header).substr(scheme.size()), secret);
}

namespace {

// Traffic, memory and logs stream with or without a WebSocket upgrade. Connections stream only on
// an upgraded GET; a plain GET gets one snapshot from dispatch.
bool is_stream(Route route, const Request& request) {
  return route == Route::Traffic || route == Route::Memory || route == Route::Logs ||
         (route == Route::Connections && request.method() == http::verb::get &&
          is_websocket_upgrade(request));
}

// Returns whether the connection can carry another request, so the caller closes it on a write
// error or when the client did not ask for keep-alive.
bool write_preflight(tcp::socket& socket, const Request& request, bool mihomo) {
  http::response<http::empty_body> response{http::status::ok, request.version()};
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
  response.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
  response.set(http::field::access_control_max_age, "300");
  if (mihomo) response.set("Access-Control-Allow-Private-Network", "true");
  response.content_length(0);
  response.keep_alive(request.keep_alive());
  error_code error;
  http::write(socket, response, error);
  return !error && request.keep_alive();
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

// The first entry that matches and has uses left wins. It runs after dispatch, so a request has
// already taken effect even when its reply is replaced by an error status. Streams and the 401,
// 404 and 405 replies do not pass through here.
Reply Api::override_answer(const Request& request, const std::string& path, Reply reply) {
  const auto& answers = context_.behaviour.answers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const AnswerOverride& answer = answers[i];
    if (!path_matches(answer.path, path)) continue;
    if (!answer.method.empty() &&
        !iequals_ascii(answer.method, std::string(request.method_string()))) {
      continue;
    }
    {
      // Checking and counting under one lock keeps two parallel requests from both taking the last
      // use. The block ends before the wait, so a slow answer does not hold up the others.
      std::lock_guard lock(context_.counters->mutex);
      auto& uses = context_.counters->answer_uses;
      uses.resize(answers.size());
      // With times 1, the first request sees 0 and is counted; the second sees 1 and moves on to
      // later entries.
      if (answer.times && uses[i] >= *answer.times) continue;
      ++uses[i];
    }
    std::this_thread::sleep_for(context_.behaviour.scaled(answer.delay));
    if (answer.status) reply.status = static_cast<http::status>(*answer.status);
    if (answer.body) {
      reply.body = *answer.body;
      reply.content_type = "application/json";
    }
    if (reply.body.size() < answer.pad_to_bytes) {
      // Blanks after a JSON value keep it valid however large the answer grows.
      std::string padded = reply.body;
      const bool newline = !padded.empty() && padded.back() == '\n';
      if (newline) padded.pop_back();
      // The length is measured on the unpopped body, which leaves room for the newline: 11 bytes
      // padded to 20 become 10 + 9 blanks + newline.
      padded.append(answer.pad_to_bytes - reply.body.size(), ' ');
      if (newline) padded.push_back('\n');
      reply.body = std::move(padded);
    }
    return reply;
  }
  return reply;
}

void Api::serve(tcp::socket socket) {
  // Kept across requests, since a read may already have taken in the start of the next one; the
  // parser must be new each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body above 16 MiB makes the read fail, which ends the connection without a reply.
    parser.body_limit(16 * 1024 * 1024);
    error_code error;
    http::read(socket, buffer, parser, error);
    if (error) return;
    Request request = parser.release();
    const std::string target(request.target());
    const auto question = target.find('?');
    const std::string raw_path = target.substr(0, question);
    const Query query = question == std::string::npos
                            ? Query()
                            : parse_query(std::string_view(target).substr(question + 1));
    const Match found = match(path_segments(raw_path));

    // Browsers send preflights without credentials, so they are answered before the secret is
    // checked. An OPTIONS request lacking either header goes on to the ordinary checks.
    const bool preflight =
        request.method() == http::verb::options &&
        request.find(http::field::origin) != request.end() &&
        request.find(http::field::access_control_request_method) != request.end();
    if (preflight) {
      if (!write_preflight(socket, request, mihomo())) return;
      continue;
    }
    Reply reply;
    // The order decides the status: an unknown path gives 404 and a wrong method 405, even without
    // a valid secret.
    if (found.route == Route::None) {
      reply = router_not_found();
    } else if (std::find(found.methods.begin(), found.methods.end(), request.method()) ==
               found.methods.end()) {
      reply = {http::status::method_not_allowed, "", ""};
    } else if (!authorized(request, query)) {
      reply = message_reply(http::status::unauthorized, "Unauthorized");
    } else if (is_stream(found.route, request)) {
      // The stream takes over the socket, so no further request is read from this connection.
      stream(socket, found.route, request, query);
      return;
    } else {
      reply = dispatch(found.route, found.name, request, query);
      // Patterns are compared with the decoded path without its query; the raw path stands in when
      // decoding fails.
      reply = override_answer(request, percent_decode(raw_path).value_or(raw_path), reply);
    }
    write_reply(socket, request, reply, error);
    if (error || !request.keep_alive()) return;
  }
}

// Relies on serve having checked the method, so the last return of a route with several methods is
// its GET.
Reply Api::dispatch(Route route, const std::string& name, const Request& request,
                    const Query& query) {
  const http::verb method = request.method();
  switch (route) {
    case Route::Root:
      return json_reply(Json{{"hello", mihomo() ? "mihomo" : "clash"}});
    case Route::Version:
      if (mihomo()) return json_reply(Json{{"meta", true}, {"version", context_.version}});
      // sing-box answers with a Go map: its keys sorted.
      return json_reply(
          Json{{"meta", true}, {"premium", true}, {"version", "sing-box " + context_.version}});
    case Route::Configs:
      if (method == http::verb::patch) return patch_configs(request);
      if (method == http::verb::put) return put_configs(request, query);
      return get_configs();
    case Route::Proxies:
      return get_proxies();
    case Route::Proxy:
      if (method == http::verb::put) return put_proxy(name, request);
      if (method == http::verb::delete_) return delete_proxy(name);
      return get_proxy(name);
    case Route::ProxyDelay:
      return proxy_delay(name, query);
    case Route::Groups:
      return get_groups();
    case Route::Group:
      return get_group(name);
    case Route::GroupDelay:
      return group_delay(name, query);
    case Route::Rules:
      return get_rules();
    case Route::Connections:
      if (method == http::verb::delete_) {
        context_.connections.close("");
        return no_content();
      }
      return json_reply(connections_snapshot());
    case Route::Connection:
      context_.connections.close(name);
      return no_content();
    case Route::DnsQuery:
      return dns_query(query);
    case Route::ProxyProviders:
      return get_proxy_providers();
    case Route::RuleProviders:
      return json_reply(Json{{"providers", mihomo() ? Json::object() : Json::array()}});
    case Route::FakeIpFlush:
    case Route::DnsFlush:
      return no_content();
    // serve sends these to stream before dispatch is reached; the cases just complete the switch.
    case Route::Traffic:
    case Route::Memory:
    case Route::Logs:
    case Route::None:
      break;
  }
  return router_not_found();
}

Result<void, std::string> Controller::start(const std::string& host, std::uint16_t port) {
  // The handler captures this, so the Controller must outlive the connections it serves.
  return listener_.start(host, port, [this](tcp::socket socket) {
    Api api(context_);
    api.serve(std::move(socket));
  });
}

Result<void, std::string> Controller::start_unix(const std::string& path) {
  return unix_listener_.start(path, [this](tcp::socket socket) {
    Api api(context_, true);
    api.serve(std::move(socket));
  });
}

// Without allow_lan the bind address is ignored and loopback is used; "*" becomes an empty host.
std::string mixed_host_for(bool allow_lan, const std::string& bind_address) {
  if (!allow_lan) return "127.0.0.1";
  return bind_address == "*" ? "" : bind_address;
}

// Takes the new configuration by value, carries over what must survive from the old one, then
// moves it into the state.
void apply_reloaded_config(const ControllerContext& context, EngineConfig fresh,
                           bool reapply_ports) {
  int mixed_port = 0;
  std::string mixed_host;
  std::string level;
  std::string tun_failure;
  {
    std::lock_guard lock(context.state.mutex);
    const EngineConfig& old = context.state.config;
    // The controller itself never changes on reload.
    fresh.controller = old.controller;
    fresh.controller_unix = old.controller_unix;
    fresh.secret = old.secret;
    // Without reapply_ports the listener is left alone, so the old ports and addresses are kept
    // and the stored configuration still describes it.
    if (!reapply_ports) {
      fresh.mixed_port = old.mixed_port;
      fresh.mixed_host = old.mixed_host;
      fresh.port = old.port;
      fresh.socks_port = old.socks_port;
      fresh.redir_port = old.redir_port;
      fresh.tproxy_port = old.tproxy_port;
      fresh.allow_lan = old.allow_lan;
      fresh.bind_address = old.bind_address;
    }
    // These copies must be taken before fresh is moved away below; they are used after the lock is
    // released.
    mixed_port = fresh.mixed_port;
    mixed_host = fresh.mixed_host;
    level = fresh.log_level;
    auto tun = apply_tun(fresh, context.behaviour);
    // False both when no device runs and when making it failed; only a failure leaves a text to
    // log.
    context.state.tun_running = tun && *tun;
    if (!tun) tun_failure = std::move(tun).error();
    context.state.replace_config(std::move(fresh));
  }
  if (!tun_failure.empty()) {
    context.log.log(LogLevel::Error, "Start TUN listening error: " + tun_failure);
  }
  // An unknown level leaves the current one in force. The TUN error above is logged before the new
  // level applies.
  if (const auto parsed = parse_log_level(level)) context.log.set_level(*parsed);
  if (!reapply_ports) return;
  // A failure here is only logged: the new configuration is already in place and is not rolled
  // back.
  auto applied = context.mixed.apply(mixed_host, mixed_port);
  if (!applied) {
    context.log.log(LogLevel::Error, "Start Mixed(http+socks) server error: " + applied.error());
  }
}

}  // namespace korvalen::test_engine
