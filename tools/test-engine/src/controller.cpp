#include "controller.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "korvalen/platform/files.h"
#include "korvalen/text/percent.h"

namespace korvalen::test_engine {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using Json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;

constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// The resident memory last sampled by a /memory stream; /connections reports it.
std::atomic<std::uint64_t> last_memory{0};

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string content_type;
};

// Texts from requests (test URLs) may hold bytes that are not UTF-8; they are replaced rather
// than failing the answer.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Reply json_reply(const Json& value, http::status status = http::status::ok) {
  return {status, json_text(value), "application/json; charset=utf-8"};
}

Reply message_reply(http::status status, const std::string& message) {
  return json_reply(Json{{"message", message}}, status);
}

Reply no_content() { return {http::status::no_content, "", ""}; }
Reply body_invalid() { return message_reply(http::status::bad_request, "Body invalid"); }
Reply not_found() { return message_reply(http::status::not_found, "Resource not found"); }

// --- request parts -------------------------------------------------------------------------

using Query = std::map<std::string, std::string>;

// Go's url.ParseQuery: "+" is a space, escapes are decoded, the first value of a key counts.
Query parse_query(std::string_view text) {
  Query query;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string pair(text.substr(0, amp));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const auto equals = pair.find('=');
    const std::string key = text::percent_decode_lenient(pair.substr(0, equals));
    const std::string value =
        equals == std::string::npos ? "" : text::percent_decode_lenient(pair.substr(equals + 1));
    query.emplace(key, value);
  }
  return query;
}

// Go escapes a path keeping unreserved bytes and "$&+,/:;=@"; a raw path that differs from
// that form is matched as sent (so "%2F" stays inside one segment).
std::string go_escaped_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// The path's segments as the router captures them, each decoded once more as the engines do
// (keeping the captured text when that decode fails).
std::vector<std::string> path_segments(std::string_view raw_path) {
  auto decoded = text::percent_decode(raw_path);
  const bool match_raw = !decoded || go_escaped_path(*decoded) != raw_path;
  const std::string matched = match_raw ? std::string(raw_path) : *decoded;
  std::vector<std::string> segments;
  std::size_t start = 1;
  if (matched.size() <= 1) return segments;
  for (;;) {
    const auto slash = matched.find('/', start);
    std::string segment = matched.substr(start, slash == std::string::npos ? slash : slash - start);
    auto once_more = text::percent_decode(segment);
    segments.push_back(once_more ? *once_more : segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

bool is_websocket_upgrade(const Request& request) {
  return request[http::field::upgrade] == "websocket";
}

std::optional<std::int64_t> parse_integer(const std::string& text, std::int64_t min,
                                          std::int64_t max) {
  std::int64_t value = 0;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// mihomo's expected-status lists: "204", "200-299", "200/204/301-302"; empty means any.
std::optional<std::vector<std::pair<int, int>>> parse_expected(const std::string& text) {
  std::vector<std::pair<int, int>> ranges;
  if (text.empty() || text == "*") return ranges;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    const std::string part = text.substr(start, slash == std::string::npos ? slash : slash - start);
    const auto dash = part.find('-');
    const auto low = parse_integer(part.substr(0, dash), 100, 599);
    const auto high =
        dash == std::string::npos ? low : parse_integer(part.substr(dash + 1), 100, 599);
    if (!low || !high || *low > *high) return std::nullopt;
    ranges.emplace_back(static_cast<int>(*low), static_cast<int>(*high));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return ranges;
}

std::uint64_t resident_memory() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// --- the API -------------------------------------------------------------------------------

class Api {
 public:
  explicit Api(const ControllerContext& context)
      : context_(context), state_(context.state), kind_(context.state.config.kind) {}

  void serve(tcp::socket socket);

 private:
  bool mihomo() const { return kind_ == EngineKind::Mihomo; }

  // Routing.
  enum class Route {
    Root,
    Version,
    Configs,
    Proxies,
    Proxy,
    ProxyDelay,
    Groups,
    Group,
    GroupDelay,
    Rules,
    Connections,
    Connection,
    Traffic,
    Memory,
    Logs,
    DnsQuery,
    ProxyProviders,
    RuleProviders,
    FakeIpFlush,
    DnsFlush,
    None
  };
  struct Match {
    Route route = Route::None;
    std::string name;
    std::vector<http::verb> methods;
  };
  Match match(const std::vector<std::string>& segments) const;
  bool authorized(const Request& request, const Query& query) const;
  Reply dispatch(Route route, const std::string& name, const Request& request, const Query& query);

  // Handlers.
  Reply get_configs();
  Reply patch_configs(const Request& request);
  Reply put_configs(const Request& request, const Query& query);
  Reply get_proxies();
  Reply get_proxy(const std::string& name);
  Reply put_proxy(const std::string& name, const Request& request);
  Reply delete_proxy(const std::string& name);
  Reply proxy_delay(const std::string& name, const Query& query);
  Reply get_groups();
  Reply get_group(const std::string& name);
  Reply group_delay(const std::string& name, const Query& query);
  Reply get_rules();
  Reply dns_query(const Query& query);
  Json connections_snapshot() const;

  // Streams; they return when the client is gone.
  void stream(tcp::socket& socket, Route route, const Request& request, const Query& query);

  // Proxy objects (the caller holds the state lock).
  bool is_builtin(const std::string& name) const;
  bool proxy_exists(const std::string& name) const;
  Json proxy_json(const std::string& name);
  Json history_json(const std::string& name) const;
  Json global_json() const;
  std::vector<std::string> global_members() const;

  // Delay tests.
  DelayOutcome outcome_for(const std::string& name) const;
  // Runs one test; the delay, or nothing for a time-out (`timed_out`) or an error.
  std::optional<std::uint32_t> run_delay(const std::string& name, std::int64_t timeout_ms,
                                         bool& timed_out) const;

  const ControllerContext& context_;
  EngineState& state_;
  const EngineKind kind_;
};

Api::Match Api::match(const std::vector<std::string>& s) const {
  using V = http::verb;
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
  if (is({"cache", "dns", "flush"}) && !mihomo()) return {Route::DnsFlush, "", {V::post}};
  return {};
}

bool Api::authorized(const Request& request, const Query& query) const {
  std::string secret;
  {
    std::lock_guard lock(state_.mutex);
    secret = state_.config.secret;
  }
  if (secret.empty()) return true;
  // Browsers cannot set headers on a WebSocket, so an upgrade may carry the secret as ?token=.
  const auto token = query.find("token");
  if (is_websocket_upgrade(request) && token != query.end() && !token->second.empty()) {
    return constant_time_equal(token->second, secret);
  }
  const std::string header(request[http::field::authorization]);
  const std::string_view scheme = "Bearer ";
  if (header.compare(0, scheme.size(), scheme) != 0) return false;
  return constant_time_equal(std::string_view(header).substr(scheme.size()), secret);
}

void write_reply(tcp::socket& socket, const Request& request, const Reply& reply,
                 error_code& error) {
  http::response<http::string_body> response{reply.status, request.version()};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  if (request.find(http::field::origin) != request.end()) {
    response.set(http::field::access_control_allow_origin, "*");
  }
  response.body() = reply.body;
  if (reply.status != http::status::no_content) response.content_length(reply.body.size());
  response.keep_alive(request.keep_alive());
  http::write(socket, response, error);
}

void Api::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    error_code error;
    http::read(socket, buffer, parser, error);
    if (error) return;
    Request request = parser.release();
    const std::string target(request.target());
    const auto question = target.find('?');
    const Query query = question == std::string::npos
                            ? Query()
                            : parse_query(std::string_view(target).substr(question + 1));
    const Match found = match(path_segments(target.substr(0, question)));

    Reply reply;
    const bool preflight =
        request.method() == http::verb::options &&
        request.find(http::field::origin) != request.end() &&
        request.find(http::field::access_control_request_method) != request.end();
    if (preflight) {
      http::response<http::empty_body> response{http::status::ok, request.version()};
      response.set(http::field::access_control_allow_origin, "*");
      response.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
      response.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
      response.set(http::field::access_control_max_age, "300");
      if (mihomo()) response.set("Access-Control-Allow-Private-Network", "true");
      response.content_length(0);
      response.keep_alive(request.keep_alive());
      http::write(socket, response, error);
      if (error || !request.keep_alive()) return;
      continue;
    }
    if (found.route == Route::None) {
      reply = {http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8"};
    } else if (std::find(found.methods.begin(), found.methods.end(), request.method()) ==
               found.methods.end()) {
      reply = {http::status::method_not_allowed, "", ""};
    } else if (!authorized(request, query)) {
      reply = message_reply(http::status::unauthorized, "Unauthorized");
    } else if (found.route == Route::Traffic || found.route == Route::Memory ||
               found.route == Route::Logs ||
               (found.route == Route::Connections && request.method() == http::verb::get &&
                is_websocket_upgrade(request))) {
      stream(socket, found.route, request, query);
      return;
    } else {
      reply = dispatch(found.route, found.name, request, query);
    }
    write_reply(socket, request, reply, error);
    if (error || !request.keep_alive()) return;
  }
}

Reply Api::dispatch(Route route, const std::string& name, const Request& request,
                    const Query& query) {
  const http::verb method = request.method();
  switch (route) {
    case Route::Root:
      return json_reply(Json{{"hello", mihomo() ? "mihomo" : "clash"}});
    case Route::Version:
      if (mihomo()) return json_reply(Json{{"meta", true}, {"version", context_.version}});
      return json_reply(
          Json{{"version", "sing-box " + context_.version}, {"premium", true}, {"meta", true}});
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
      return json_reply(Json{{"providers", Json::object()}});
    case Route::RuleProviders:
      return json_reply(Json{{"providers", mihomo() ? Json::object() : Json::array()}});
    case Route::FakeIpFlush:
    case Route::DnsFlush:
      return no_content();
    case Route::Traffic:
    case Route::Memory:
    case Route::Logs:
    case Route::None:
      break;
  }
  return {http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8"};
}

// --- /configs ------------------------------------------------------------------------------

Reply Api::get_configs() {
  std::lock_guard lock(state_.mutex);
  const EngineConfig& c = state_.config;
  const std::uint16_t mixed = context_.mixed.port();
  if (!mihomo()) {
    std::string level = c.log_level;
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
                           {"mode-list", c.mode_list},
                           {"log-level", level},
                           {"ipv6", false},
                           {"tun", nullptr}});
  }
  Json tun = Json::object();
  const auto tun_value = [&](const char* key, Json fallback) {
    return c.tun.contains(key) ? Json(c.tun[key]) : fallback;
  };
  tun["enable"] = tun_value("enable", false);
  tun["device"] = tun_value("device", "");
  std::string stack = lower_ascii(c.tun.value("stack", "gvisor"));
  tun["stack"] = stack == "system" ? "System" : stack == "mixed" ? "Mixed" : "gVisor";
  tun["dns-hijack"] = tun_value("dns-hijack", Json::array({"0.0.0.0:53"}));
  tun["auto-route"] = tun_value("auto-route", true);
  tun["auto-detect-interface"] = tun_value("auto-detect-interface", true);
  tun["mtu"] = tun_value("mtu", 9000);
  tun["strict-route"] = tun_value("strict-route", false);
  return json_reply(Json{
      {"port", c.port},
      {"socks-port", c.socks_port},
      {"redir-port", c.redir_port},
      {"tproxy-port", c.tproxy_port},
      {"mixed-port", mixed},
      {"tun", tun},
      {"tuic-server",
       Json{{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}}},
      {"ss-config", ""},
      {"vmess-config", ""},
      {"authentication", Json::array()},
      {"skip-auth-prefixes", Json::array()},
      {"lan-allowed-ips", Json::array({"0.0.0.0/0", "::/0"})},
      {"lan-disallowed-ips", Json::array()},
      {"allow-lan", c.allow_lan},
      {"bind-address", c.bind_address},
      {"inbound-tfo", false},
      {"inbound-mptcp", false},
      {"mode", c.mode},
      {"unified-delay", false},
      {"log-level", c.log_level},
      {"ipv6", c.ipv6},
      {"interface-name", ""},
      {"routing-mark", 0},
      {"geox-url",
       Json{{"geo-ip",
             "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat"},
            {"mmdb",
             "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb"},
            {"asn",
             "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"
             "GeoLite2-ASN.mmdb"},
            {"geo-site",
             "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat"}}},
      {"geo-auto-update", false},
      {"geo-update-interval", 24},
      {"geodata-mode", false},
      {"geodata-loader", "memconservative"},
      {"geosite-matcher", "succinct"},
      {"tcp-concurrent", false},
      {"find-process-mode", "strict"},
      {"sniffing", false},
      {"global-client-fingerprint", ""},
      {"global-ua", "clash.meta/" + context_.version},
      {"etag-support", true},
      {"keep-alive-idle", 0},
      {"keep-alive-interval", 0},
      {"disable-keep-alive", false}});
}

Reply Api::patch_configs(const Request& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return body_invalid();
  if (!mihomo()) {
    if (body.contains("mode")) {
      if (!body["mode"].is_string()) return body_invalid();
      const std::string wanted = body["mode"].get<std::string>();
      std::lock_guard lock(state_.mutex);
      const auto& modes = state_.config.mode_list;
      auto found = std::find(modes.begin(), modes.end(), wanted);
      if (found == modes.end()) {
        found = std::find_if(modes.begin(), modes.end(), [&](const std::string& mode) {
          return lower_ascii(mode) == lower_ascii(wanted);
        });
      }
      if (found != modes.end()) state_.config.mode = *found;
    }
    return no_content();
  }
  // Every value is checked before anything changes: a wrong type fails the whole call.
  const auto type_ok = [&](const char* key, bool (nlohmann::json::*is)() const) {
    return !body.contains(key) || (body[key].*is)();
  };
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"}) {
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
  std::string mode;
  std::string level;
  if (body.contains("mode")) {
    mode = lower_ascii(body["mode"].get<std::string>());
    if (!is_mihomo_mode(mode)) return body_invalid();
  }
  if (body.contains("log-level")) {
    level = lower_ascii(body["log-level"].get<std::string>());
    if (!is_mihomo_log_level(level)) return body_invalid();
  }
  std::optional<std::uint16_t> mixed_port;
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
    if (body.contains("mixed-port")) {
      c.mixed_port = body["mixed-port"].get<std::uint16_t>();
      mixed_port = c.mixed_port;
    }
    if (body.contains("tun")) {
      // `enable` is taken literally (absent means off); the rest merges onto the last tun.
      for (const auto& [key, value] : body["tun"].items()) c.tun[key] = value;
      c.tun["enable"] = body["tun"].value("enable", false);
    }
  }
  if (!level.empty()) context_.log.set_level(*parse_log_level(level));
  if (mixed_port) {
    auto applied = context_.mixed.apply_port(*mixed_port);
    if (!applied) {
      context_.log.log(LogLevel::Error, "Start Mixed(http+socks) server error: " + applied.error());
    }
  }
  return no_content();
}

Reply Api::put_configs(const Request& request, const Query& query) {
  if (!mihomo()) return no_content();
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return body_invalid();
  if ((body.contains("path") && !body["path"].is_string()) ||
      (body.contains("payload") && !body["payload"].is_string())) {
    return body_invalid();
  }
  const std::string payload = body.value("payload", "");
  std::string text = payload;
  if (payload.empty()) {
    std::filesystem::path path = body.value("path", "");
    if (path.empty()) path = context_.config_path;
    if (!path.is_absolute()) {
      return message_reply(http::status::bad_request, "path is not a absolute path");
    }
    auto read = platform::read_file(path);
    if (!read) return message_reply(http::status::bad_request, read.error().to_string());
    text = std::move(*read);
  }
  if (context_.behaviour.reject_reload) {
    return message_reply(http::status::bad_request, *context_.behaviour.reject_reload);
  }
  auto fresh = parse_mihomo_config(text);
  if (!fresh) return message_reply(http::status::bad_request, fresh.error());
  const auto force = query.find("force");
  apply_reloaded_config(context_, std::move(*fresh),
                        force != query.end() && force->second == "true");
  return no_content();
}

// --- /proxies and /group -------------------------------------------------------------------

bool Api::is_builtin(const std::string& name) const {
  if (!mihomo()) return false;
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "COMPATIBLE" ||
         name == "PASS" || name == "GLOBAL";
}

bool Api::proxy_exists(const std::string& name) const {
  return is_builtin(name) || state_.find_proxy(name) != nullptr ||
         state_.find_group(name) != nullptr;
}

Json Api::history_json(const std::string& name) const {
  Json history = Json::array();
  const auto found = state_.histories.find(name);
  if (found == state_.histories.end()) return history;
  for (const DelayRecord& record : found->second.history) {
    history.push_back(Json{{"time", record.time}, {"delay", record.delay}});
  }
  return history;
}

std::vector<std::string> Api::global_members() const {
  std::vector<std::string> members;
  if (mihomo()) {
    members = {"DIRECT", "REJECT"};
    for (const ProxyDef& proxy : state_.config.proxies) members.push_back(proxy.name);
    for (const GroupDef& group : state_.config.groups) members.push_back(group.name);
    return members;
  }
  const std::string& fallback = state_.config.default_outbound;
  if (!fallback.empty()) members.push_back(fallback);
  for (const std::string& tag : state_.config.outbound_order) {
    const ProxyDef* proxy = state_.find_proxy(tag);
    if (proxy != nullptr &&
        (proxy->type == "Direct" || proxy->type == "Reject" || proxy->type == "DNS")) {
      continue;
    }
    if (tag != fallback) members.push_back(tag);
  }
  return members;
}

Json Api::global_json() const {
  const std::vector<std::string> members = global_members();
  if (!mihomo()) {
    return Json{{"type", "Fallback"}, {"name", "GLOBAL"},
                {"udp", true},        {"history", Json::array()},
                {"all", members},     {"now", state_.config.default_outbound}};
  }
  const auto chosen = state_.selected.find("GLOBAL");
  const std::string now = chosen != state_.selected.end() ? chosen->second : members.front();
  return Json{{"alive", true},      {"all", members},
              {"dialer-proxy", ""}, {"extra", Json::object()},
              {"hidden", false},    {"history", history_json("GLOBAL")},
              {"icon", ""},         {"interface", ""},
              {"mptcp", false},     {"name", "GLOBAL"},
              {"now", now},         {"routing-mark", 0},
              {"smux", false},      {"tfo", false},
              {"type", "Selector"}, {"udp", true},
              {"uot", false},       {"xudp", false}};
}

Json Api::proxy_json(const std::string& name) {
  if (name == "GLOBAL") return global_json();
  const ProxyDef* proxy = state_.find_proxy(name);
  const GroupDef* group = state_.find_group(name);
  if (!mihomo()) {
    Json object{{"type", group   ? group->type
                         : proxy ? proxy->type
                                 : "Unknown"},
                {"name", name},
                {"udp", group   ? true
                        : proxy ? proxy->udp
                                : false},
                {"history", history_json(name)}};
    if (group) {
      object["now"] = state_.now_of(*group);
      object["all"] = group->members;
    }
    return object;
  }
  std::string type = "Direct";
  if (name == "REJECT") type = "Reject";
  if (name == "REJECT-DROP") type = "RejectDrop";
  if (name == "COMPATIBLE") type = "Compatible";
  if (name == "PASS") type = "Pass";
  if (proxy) type = proxy->type;
  if (group) type = group->type;
  const DelayHistory empty;
  const auto found = state_.histories.find(name);
  const DelayHistory& history = found == state_.histories.end() ? empty : found->second;
  Json extra = Json::object();
  for (const auto& [url, per_url] : history.extra) {
    Json entries = Json::array();
    for (const DelayRecord& record : per_url.history) {
      entries.push_back(Json{{"time", record.time}, {"delay", record.delay}});
    }
    extra[url] = Json{{"alive", per_url.alive}, {"history", entries}};
  }
  // Keys in Go's map order (sorted), as the engine marshals them.
  std::map<std::string, Json> fields{
      {"alive", history.alive}, {"dialer-proxy", ""},
      {"extra", extra},         {"history", history_json(name)},
      {"interface", ""},        {"mptcp", false},
      {"name", name},           {"routing-mark", 0},
      {"smux", false},          {"tfo", false},
      {"type", type},           {"udp", group != nullptr || proxy == nullptr || proxy->udp},
      {"uot", false},           {"xudp", false}};
  if (group == nullptr) {
    std::string& id = state_.proxy_ids[name];
    if (id.empty()) id = random_uuid();
    fields["id"] = id;
  } else {
    fields["all"] = group->members;
    fields["hidden"] = group->hidden;
    fields["icon"] = group->icon;
    if (group->type != "LoadBalance" && group->type != "Relay")
      fields["now"] = state_.now_of(*group);
    if (group->type == "URLTest" || group->type == "Fallback" || group->type == "LoadBalance") {
      fields["testUrl"] = group->test_url.empty() ? std::string(kDefaultTestUrl) : group->test_url;
      fields["expectedStatus"] = group->expected_status;
    }
    if (group->type == "URLTest" || group->type == "Fallback") {
      const auto pinned = state_.selected.find(name);
      fields["fixed"] = pinned == state_.selected.end() ? "" : pinned->second;
    }
  }
  Json object = Json::object();
  for (auto& [key, value] : fields) object[key] = std::move(value);
  return object;
}

Reply Api::get_proxies() {
  std::lock_guard lock(state_.mutex);
  Json proxies = Json::object();
  if (mihomo()) {
    std::vector<std::string> names = {"DIRECT",     "REJECT", "REJECT-DROP",
                                      "COMPATIBLE", "PASS",   "GLOBAL"};
    for (const ProxyDef& proxy : state_.config.proxies) names.push_back(proxy.name);
    for (const GroupDef& group : state_.config.groups) names.push_back(group.name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) proxies[name] = proxy_json(name);
  } else {
    proxies["GLOBAL"] = global_json();
    for (const std::string& tag : state_.config.outbound_order) proxies[tag] = proxy_json(tag);
  }
  return json_reply(Json{{"proxies", proxies}});
}

Reply Api::get_proxy(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  return json_reply(proxy_json(name));
}

Reply Api::put_proxy(const std::string& name, const Request& request) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
      !body["name"].is_string()) {
    return body_invalid();
  }
  const std::string member = body["name"].get<std::string>();
  std::vector<std::string> members;
  std::string type = "Selector";
  if (name == "GLOBAL") {
    members = global_members();
  } else if (const GroupDef* group = state_.find_group(name)) {
    members = group->members;
    type = group->type;
  } else {
    type = "";
  }
  const bool selectable =
      type == "Selector" || (mihomo() && (type == "URLTest" || type == "Fallback"));
  if (!selectable) return message_reply(http::status::bad_request, "Must be a Selector");
  if (std::find(members.begin(), members.end(), member) == members.end()) {
    return message_reply(http::status::bad_request, mihomo()
                                                        ? "Selector update error: proxy not exist"
                                                        : "Selector update error: not found");
  }
  state_.selected[name] = member;
  return no_content();
}

Reply Api::delete_proxy(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  const GroupDef* group = state_.find_group(name);
  if (group == nullptr || (group->type != "URLTest" && group->type != "Fallback")) {
    return body_invalid();
  }
  state_.selected.erase(name);
  return no_content();
}

DelayOutcome Api::outcome_for(const std::string& name) const {
  std::string current = name;
  for (int depth = 0; depth < 32; ++depth) {
    const auto listed = context_.behaviour.delays.find(current);
    if (listed != context_.behaviour.delays.end()) return listed->second;
    const GroupDef* group = state_.find_group(current);
    const std::string next = group ? state_.now_of(*group) : "";
    if (next.empty()) break;
    current = next;
  }
  const ProxyDef* proxy = state_.find_proxy(current);
  if (current == "REJECT" || current == "REJECT-DROP" || (proxy && proxy->type == "Reject")) {
    return {DelayOutcome::Kind::Error, 0};
  }
  return context_.behaviour.default_delay;
}

std::optional<std::uint32_t> Api::run_delay(const std::string& name, std::int64_t timeout_ms,
                                            bool& timed_out) const {
  DelayOutcome outcome;
  {
    std::lock_guard lock(state_.mutex);
    outcome = outcome_for(name);
  }
  timed_out = false;
  const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
  if (outcome.kind == DelayOutcome::Kind::Error) return std::nullopt;
  if (outcome.kind == DelayOutcome::Kind::Timeout ||
      std::chrono::milliseconds(outcome.milliseconds) >= timeout) {
    std::this_thread::sleep_for(timeout);
    timed_out = true;
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(outcome.milliseconds));
  if (outcome.milliseconds == 0) return std::nullopt;
  return outcome.milliseconds;
}

Reply Api::proxy_delay(const std::string& name, const Query& query) {
  {
    std::lock_guard lock(state_.mutex);
    if (!proxy_exists(name) || (!mihomo() && name == "GLOBAL")) return not_found();
  }
  const auto timeout_text = query.find("timeout");
  const auto timeout =
      parse_integer(timeout_text == query.end() ? "" : timeout_text->second, -32768, 32767);
  if (!timeout) return body_invalid();
  const auto url_entry = query.find("url");
  std::string url = url_entry == query.end() ? "" : url_entry->second;
  std::vector<std::pair<int, int>> expected;
  if (mihomo()) {
    const auto expected_entry = query.find("expected");
    const auto parsed = parse_expected(expected_entry == query.end() ? "" : expected_entry->second);
    if (!parsed) return body_invalid();
    expected = *parsed;
    if (url.empty()) {
      return message_reply(http::status::service_unavailable,
                           "An error occurred in the delay test");
    }
  } else if (url.empty() || url.rfind("http://", 0) == 0) {
    url = std::string(kDefaultTestUrl);
  }
  bool timed_out = false;
  const auto delay = run_delay(name, *timeout, timed_out);
  std::lock_guard lock(state_.mutex);
  if (!mihomo()) {
    if (delay) {
      state_.histories[name].history = {
          DelayRecord{rfc3339_timestamp(std::chrono::system_clock::now()), *delay}};
    } else {
      state_.histories.erase(name);
    }
  } else {
    state_.record_delay(name, "", delay.value_or(0));
    // The simulated test answers 204: an unmet expectation records a failure under the URL.
    const bool meets =
        expected.empty() || std::any_of(expected.begin(), expected.end(), [](const auto& range) {
          return range.first <= 204 && 204 <= range.second;
        });
    DelayHistory& per_url = state_.histories[name].extra[url];
    per_url.alive = delay.has_value() && meets;
    per_url.history.push_back(
        {rfc3339_timestamp(std::chrono::system_clock::now()), meets ? delay.value_or(0) : 0});
    if (per_url.history.size() > 10) per_url.history.pop_front();
  }
  if (delay) return json_reply(Json{{"delay", *delay}});
  if (timed_out) return message_reply(http::status::gateway_timeout, "Timeout");
  return message_reply(http::status::service_unavailable, "An error occurred in the delay test");
}

Reply Api::get_groups() {
  std::lock_guard lock(state_.mutex);
  Json groups = Json::array();
  for (const GroupDef& group : state_.config.groups) groups.push_back(proxy_json(group.name));
  if (mihomo()) groups.push_back(global_json());
  return json_reply(Json{{"proxies", groups}});
}

Reply Api::get_group(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  if (mihomo() && name == "GLOBAL") return json_reply(global_json());
  if (state_.find_group(name) == nullptr) return not_found();
  return json_reply(proxy_json(name));
}

Reply Api::group_delay(const std::string& name, const Query& query) {
  std::vector<std::string> members;
  std::string type;
  std::string own_url;
  {
    std::lock_guard lock(state_.mutex);
    if (mihomo() && name == "GLOBAL") {
      members = global_members();
      type = "Selector";
    } else if (const GroupDef* group = state_.find_group(name)) {
      members = group->members;
      type = group->type;
      own_url = group->test_url.empty() ? std::string(kDefaultTestUrl) : group->test_url;
      if (type == "URLTest" || type == "Fallback") state_.selected.erase(name);
    } else {
      return not_found();
    }
  }
  const auto timeout_text = query.find("timeout");
  const auto timeout = parse_integer(timeout_text == query.end() ? "" : timeout_text->second,
                                     mihomo() ? INT32_MIN : -32768, mihomo() ? INT32_MAX : 32767);
  if (!timeout) return body_invalid();
  if (mihomo()) {
    const auto expected_entry = query.find("expected");
    if (!parse_expected(expected_entry == query.end() ? "" : expected_entry->second)) {
      return body_invalid();
    }
  }
  const auto url_entry = query.find("url");
  std::string url = url_entry == query.end() ? "" : url_entry->second;
  if (type == "URLTest") url = own_url;
  if (!mihomo() && (url.empty() || url.rfind("http://", 0) == 0))
    url = std::string(kDefaultTestUrl);

  std::vector<std::future<std::optional<std::uint32_t>>> tests;
  for (const std::string& member : members) {
    tests.push_back(std::async(std::launch::async, [this, member, timeout, url] {
      bool timed_out = false;
      if (mihomo() && url.empty()) return std::optional<std::uint32_t>();
      return run_delay(member, *timeout, timed_out);
    }));
  }
  // The tests take the state lock themselves: collect every result before taking it here.
  std::vector<std::optional<std::uint32_t>> delays;
  for (auto& test : tests) delays.push_back(test.get());
  Json results = Json::object();
  std::lock_guard lock(state_.mutex);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (mihomo()) state_.record_delay(members[i], url, delays[i].value_or(0));
    if (delays[i]) results[members[i]] = *delays[i];
  }
  if (results.empty() && (mihomo() || type == "URLTest")) {
    return message_reply(http::status::gateway_timeout, "get delay: all proxies timeout");
  }
  return json_reply(results);
}

Reply Api::get_rules() {
  std::lock_guard lock(state_.mutex);
  Json rules = Json::array();
  for (const RuleDef& rule : state_.config.rules) {
    Json entry{{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.proxy}};
    if (mihomo()) entry["size"] = -1;
    rules.push_back(entry);
  }
  if (!mihomo() && rules.empty()) return json_reply(Json{{"rules", nullptr}});
  return json_reply(Json{{"rules", rules}});
}

Reply Api::dns_query(const Query& query) {
  static const std::map<std::string, int> kTypes = {
      {"A", 1},    {"NS", 2},    {"CNAME", 5}, {"SOA", 6},   {"PTR", 12},   {"MX", 15},
      {"TXT", 16}, {"AAAA", 28}, {"SRV", 33},  {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}};
  const auto type_entry = query.find("type");
  const std::string type = type_entry == query.end() ? "A" : type_entry->second;
  const auto known = kTypes.find(type);
  if (known == kTypes.end()) return message_reply(http::status::bad_request, "invalid query type");
  {
    std::lock_guard lock(state_.mutex);
    if (mihomo() && !state_.config.dns_enabled) {
      return message_reply(http::status::internal_server_error, "DNS section is disabled");
    }
  }
  const auto name_entry = query.find("name");
  std::string name = name_entry == query.end() ? "" : name_entry->second;
  if (name.empty() || name.back() != '.') name += '.';
  // Only "localhost" resolves: the test engine never asks a real resolver.
  const bool local = lower_ascii(name) == "localhost.";
  Json answer = Json::array();
  if (local && (type == "A" || type == "AAAA")) {
    answer.push_back(Json{{"name", name},
                          {"type", known->second},
                          {"TTL", 600},
                          {"data", type == "A" ? "127.0.0.1" : "::1"}});
  }
  Json reply{
      {"Status", local ? 0 : 3},
      {"Question", Json::array({Json{{"Name", name}, {"Qtype", known->second}, {"Qclass", 1}}})},
      {"TC", false},
      {"RD", true},
      {"RA", true},
      {"AD", false},
      {"CD", false}};
  if (!answer.empty()) reply["Answer"] = answer;
  if (!mihomo()) reply["Server"] = "internal";
  return json_reply(reply);
}

Json Api::connections_snapshot() const {
  Json list = Json::array();
  for (const auto& connection : context_.connections.snapshot()) {
    list.push_back(Json{{"id", connection->id},
                        {"metadata", connection->metadata},
                        {"upload", connection->upload.load()},
                        {"download", connection->download.load()},
                        {"start", connection->start},
                        {"chains", connection->chains},
                        {"rule", connection->rule},
                        {"rulePayload", connection->rule_payload}});
  }
  Json snapshot{{"downloadTotal", context_.connections.download_total()},
                {"uploadTotal", context_.connections.upload_total()}};
  // mihomo reports no connections as null; current sing-box as an empty list.
  snapshot["connections"] = list.empty() && mihomo() ? Json(nullptr) : list;
  snapshot["memory"] = last_memory.load();
  return snapshot;
}

}  // namespace

namespace {

// One stream's transport: WebSocket text frames, or chunks of a chunked HTTP response.
class StreamWriter {
 public:
  StreamWriter(tcp::socket& socket, bool websocket)
      : socket_(socket), ws_(socket), websocket_(websocket) {}

  bool open(const Request& request) {
    error_code error;
    if (websocket_) {
      ws_.accept(request, error);
      ws_.text(true);
      return !error;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(socket_, asio::buffer(head), error);
    return !error;
  }

  // One message: a JSON object and a line feed. False once the client is gone.
  bool send(const Json& message) {
    const std::string text = json_text(message);
    error_code error;
    if (websocket_) {
      ws_.write(asio::buffer(text), error);
      return !error;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    asio::write(socket_, asio::buffer(std::string(size) + text + "\r\n"), error);
    return !error;
  }

 private:
  tcp::socket& socket_;
  websocket::stream<tcp::socket&> ws_;
  bool websocket_;
};

}  // namespace

void Api::stream(tcp::socket& socket, Route route, const Request& request, const Query& query) {
  LogLevel minimum = LogLevel::Info;
  bool structured = false;
  if (route == Route::Logs) {
    const auto level_entry = query.find("level");
    const std::string word = level_entry == query.end() ? "info" : level_entry->second;
    const bool valid =
        mihomo() ? is_mihomo_log_level(word)
                 : (word == "trace" || word == "debug" || word == "info" || word == "warn" ||
                    word == "warning" || word == "error" || word == "fatal" || word == "panic");
    if (!valid) {
      error_code error;
      write_reply(socket, request, body_invalid(), error);
      return;
    }
    minimum = *parse_log_level(word);
    const auto format = query.find("format");
    structured = mihomo() && format != query.end() && format->second == "structured";
  }
  StreamWriter writer(socket, is_websocket_upgrade(request));
  if (!writer.open(request)) return;
  const auto interval = context_.behaviour.stream_interval;

  if (route == Route::Traffic) {
    std::uint64_t last_up = context_.connections.upload_total();
    std::uint64_t last_down = context_.connections.download_total();
    const auto& samples = context_.behaviour.traffic;
    for (std::size_t index = 0;; ++index) {
      std::this_thread::sleep_for(interval);
      const std::uint64_t up = context_.connections.upload_total();
      const std::uint64_t down = context_.connections.download_total();
      TrafficSample sample{up - last_up, down - last_down};
      if (!samples.empty()) sample = samples[index % samples.size()];
      last_up = up;
      last_down = down;
      if (!writer.send(Json{{"up", sample.up}, {"down", sample.down}})) return;
    }
  }
  if (route == Route::Memory) {
    if (!writer.send(Json{{"inuse", 0}, {"oslimit", 0}})) return;
    for (;;) {
      std::this_thread::sleep_for(interval);
      last_memory = resident_memory();
      if (!writer.send(Json{{"inuse", last_memory.load()}, {"oslimit", 0}})) return;
    }
  }
  if (route == Route::Connections) {
    const auto interval_entry = query.find("interval");
    const auto period = parse_integer(
        interval_entry == query.end() ? "1000" : interval_entry->second, 1, INT32_MAX);
    if (!period) return;
    for (;;) {
      if (!writer.send(connections_snapshot())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(*period));
    }
  }
  const auto subscription = context_.log.subscribe();
  for (;;) {
    const auto event = subscription->next(std::chrono::seconds(1));
    if (!event || minimum == LogLevel::Silent || event->level < minimum) continue;
    const std::string type = level_word(kind_, event->level);
    Json message;
    if (structured) {
      const std::string stamp = log_timestamp(std::chrono::system_clock::now()).substr(11, 8);
      message = Json{{"time", stamp},
                     {"level", type == "warning" ? "warn" : type},
                     {"message", event->message},
                     {"fields", Json::array()}};
    } else {
      message = Json{{"type", type}, {"payload", event->message}};
    }
    if (!writer.send(message)) break;
  }
  context_.log.unsubscribe(subscription);
}

Result<void, std::string> Controller::start(const std::string& host, std::uint16_t port) {
  return listener_.start(host, port, [this](tcp::socket socket) {
    Api api(context_);
    api.serve(std::move(socket));
  });
}

void apply_reloaded_config(const ControllerContext& context, EngineConfig fresh,
                           bool reapply_ports) {
  std::uint16_t mixed_port = 0;
  std::string level;
  {
    std::lock_guard lock(context.state.mutex);
    const EngineConfig& old = context.state.config;
    // The controller itself never changes on reload.
    fresh.controller = old.controller;
    fresh.secret = old.secret;
    if (!reapply_ports) {
      fresh.mixed_port = old.mixed_port;
      fresh.port = old.port;
      fresh.socks_port = old.socks_port;
      fresh.redir_port = old.redir_port;
      fresh.tproxy_port = old.tproxy_port;
      fresh.allow_lan = old.allow_lan;
      fresh.bind_address = old.bind_address;
    }
    mixed_port = fresh.mixed_port;
    level = fresh.log_level;
    context.state.replace_config(std::move(fresh));
  }
  if (const auto parsed = parse_log_level(level)) context.log.set_level(*parsed);
  if (!reapply_ports) return;
  auto applied = context.mixed.apply_port(mixed_port);
  if (!applied) {
    context.log.log(LogLevel::Error, "Start Mixed(http+socks) server error: " + applied.error());
  }
}

}  // namespace korvalen::test_engine
