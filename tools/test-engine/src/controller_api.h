#pragma once

// One controller connection's handlers, split by subject over controller_*.cpp.

#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "controller_http.h"

namespace korvalen::test_engine {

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

class Api {
 public:
  // `unix_socket`: served on the Unix socket listener, which never asks for the secret.
  explicit Api(const ControllerContext& context, bool unix_socket = false)
      : context_(context),
        state_(context.state),
        kind_(context.state.config.kind),
        unix_socket_(unix_socket) {}

  void serve(tcp::socket socket);

 private:
  bool mihomo() const { return kind_ == EngineKind::Mihomo; }

  // controller.cpp: routing and authentication.
  struct Match {
    Route route = Route::None;
    std::string name;
    std::vector<http::verb> methods;
  };
  Match match(const std::vector<std::string>& segments) const;
  bool authorized(const Request& request, const Query& query) const;
  Reply dispatch(Route route, const std::string& name, const Request& request, const Query& query);
  // The behaviour file's answer for this request: waits, then replaces or pads `reply`.
  Reply override_answer(const Request& request, const std::string& path, Reply reply);

  // controller_configs.cpp.
  Reply get_configs();
  Reply patch_configs(const Request& request);
  Reply put_configs(const Request& request, const Query& query);

  // controller_proxies.cpp.
  Reply get_proxies();
  Reply get_proxy(const std::string& name);
  Reply put_proxy(const std::string& name, const Request& request);
  Reply delete_proxy(const std::string& name);
  Reply get_groups();
  Reply get_group(const std::string& name);
  Reply get_rules();
  Reply get_proxy_providers();
  // Proxy objects (the caller holds the state lock).
  bool proxy_exists(const std::string& name) const;
  Json proxy_json(const std::string& name);
  Json history_json(const std::string& name) const;
  Json global_json() const;
  bool supports_udp(const std::string& name) const;
  std::vector<std::string> global_members() const;
  // sing-box: the configuration's modes, less those the behaviour file drops.
  std::vector<std::string> listed_modes() const;

  // controller_delay.cpp.
  Reply proxy_delay(const std::string& name, const Query& query);
  Reply group_delay(const std::string& name, const Query& query);
  // Runs one test of `name` against `url`: the delay, or nothing for a time-out (`timed_out`)
  // or an error.
  std::optional<std::uint32_t> run_delay(const std::string& name, const std::string& url,
                                         std::int64_t timeout_ms, bool& timed_out);

  // controller_dns.cpp.
  Reply dns_query(const Query& query);

  // controller_streams.cpp; they return when the client is gone.
  Json connections_snapshot() const;
  void stream(tcp::socket& socket, Route route, const Request& request, const Query& query);

  const ControllerContext& context_;
  EngineState& state_;
  const EngineKind kind_;
  const bool unix_socket_;
};

}  // namespace korvalen::test_engine
