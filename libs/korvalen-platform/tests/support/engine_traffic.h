#pragma once

// When a real engine that a test started itself carries traffic, judged as the client judges a
// core it started: the controller answering and the mixed port accepting are not enough (mihomo
// takes connections on its mixed port before its tunnel runs and answers them with 502 until
// then). Traffic passes once a GET of a loopback site of the wait's own, through the mixed port
// as the engine routes it, comes back with that site's answer. Every test that starts an engine
// itself waits with this before its first request through the engine, so that none of them
// races the engine's start; the engine must route loopback DIRECT or to a node that relays it
// (LoopbackProxy does).
//
// Header-only, like loopback_server.h; the binary links korvalen-platform.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "korvalen/platform/http_client.h"
#include "loopback_server.h"

namespace korvalen::platform::testing {

// Empty once traffic through the HTTP proxy on 127.0.0.1:`mixed_port` passed; otherwise what the
// wait ended on, with what the last try got: `limit` passed, or `engine_ended` said the engine
// had gone.
inline std::string wait_traffic_passes(std::uint16_t mixed_port,
                                       const std::function<bool()>& engine_ended,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  LoopbackServer site;
  const std::string answer = "the traffic probe's site on port " + std::to_string(site.port());
  site.set_handler([answer](const Request&) { return Response::text(200, answer); });
  HttpRequest request;
  request.url = site.url("/traffic-probe");
  request.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
  request.plain_http_only = true;
  request.read_error_body = true;
  request.max_redirects = 0;
  request.connect_timeout = std::chrono::seconds(2);
  request.total_timeout = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no try finished";
  for (;;) {
    const auto reply = http_send(request);
    if (reply && reply->status == 200 && reply->body == answer) return {};
    last = reply ? "HTTP " + std::to_string(reply->status) + ": " + reply->body.substr(0, 200)
                 : std::string(http_failure_kind_name(reply.error().kind)) + ": " +
                       reply.error().detail;
    const std::string through =
        "traffic through the mixed port 127.0.0.1:" + std::to_string(mixed_port) + " did not pass";
    if (engine_ended()) return through + " before the engine ended; the last try got " + last;
    if (std::chrono::steady_clock::now() > deadline) {
      return through + " within " + std::to_string(limit.count()) + " ms; the last try got " + last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korvalen::platform::testing
