/*
 * Measures whether a site answers through the local mixed port and sorts the outcome into a status
 * word. run_site_test resolves the id and checks that the core runs, test_site_url sends the
 * request and classifies the answer, and serialize_site_result turns the record into a command
 * value. A request that fails is still a result, with status "error" and a class from
 * failure_class; the error side of run_site_test is kept for an unknown id.
 */
#include "network/site_tests.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "korvalen/platform/http_client.h"

namespace korvalen::desktop {
namespace {

bool contains(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

std::string failure_class(const platform::HttpFailure& failure) {
  // The kind's name is searched together with the detail, so either can settle the class. The
  // order of the tests matters: "proxy connect timed out" is a "timeout", and a certificate
  // problem that mentions the proxy is "tls".
  const std::string text = lower(failure.detail + " " +
                                 std::string(platform::http_failure_kind_name(failure.kind)));
  if (contains(text, "timed out") || contains(text, "timeout") || contains(text, "deadline")) {
    return "timeout";
  }
  if (contains(text, "tls") || contains(text, "certificate") || contains(text, "ssl")) return "tls";
  // Every request goes through the mixed port: a refused CONNECT or an unreachable proxy is
  // the proxy's failure.
  if (contains(text, "proxy") || contains(text, "connect tunnel") || contains(text, "connect phase")) {
    return "proxy";
  }
  // Reached when the text held none of the words above; the kind alone then decides.
  switch (failure.kind) {
    case platform::HttpFailureKind::Dns: return "dns";
    case platform::HttpFailureKind::ConnectionFailed: return "connection";
    case platform::HttpFailureKind::TooManyRedirects: return "redirect";
    default: return "network";
  }
}

}  // namespace

std::optional<std::string> site_test_url(std::string_view id) {
  if (id == "google") return kGoogleHomePage;
  if (id == "github") return kGithubHomePage;
  if (id == "x") return kXHomePage;
  if (id == "youtube") return kYoutubeHomePage;
  return std::nullopt;
}

SiteTestResult test_site_url(std::string id, const std::string& url, std::uint16_t mixed_port) {
  platform::HttpRequest request;
  // HEAD asks for the headers alone, so the size of the page does not weigh on the measured time.
  request.method = "HEAD";
  request.url = url;
  request.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
  request.connect_timeout = std::chrono::seconds(3);
  request.total_timeout = std::chrono::seconds(8);
  request.max_redirects = 3;
  // The steady clock is immune to changes of the system time. The span covers the whole call,
  // including connecting and any redirects followed.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = platform::http_send(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Starts as a failure with no status and no latency, so the failed path below has just the class
  // to add.
  SiteTestResult result{std::move(id), "error", std::nullopt, std::nullopt, std::nullopt};
  if (!answer) {
    result.error = failure_class(answer.error());
    return result;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.latency_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  const int status = answer->status;
  result.http_status = static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
  // 204 gives "ok" and 404 gives "http_error". 401, 403 and 429 are kept apart because the site
  // was reached but turned this client away.
  if (status < 400) {
    result.status = "ok";
  } else if (status == 401 || status == 403 || status == 429) {
    result.status = "restricted";
  } else {
    result.status = "http_error";
  }
  return result;
}

Result<SiteTestResult, std::string> run_site_test(std::string_view id, std::uint16_t mixed_port,
                                                  bool core_running) {
  const auto url = site_test_url(id);
  if (!url) return korvalen::unexpected(std::string("Unsupported connectivity test target"));
  // Checked after the id, so an unknown id is refused even while the core is stopped. No request
  // is sent without a core.
  if (!core_running) {
    return SiteTestResult{std::string(id), "error", std::nullopt, std::nullopt, "core_stopped"};
  }
  return test_site_url(std::string(id), *url, mixed_port);
}

CommandValue serialize_site_result(const SiteTestResult& result) {
  // All five keys are written in every case; an absent optional becomes a default-constructed
  // CommandValue.
  CommandValue out;
  out["id"] = result.id;
  out["status"] = result.status;
  out["http_status"] = result.http_status ? CommandValue(*result.http_status) : CommandValue();
  out["latency_ms"] = result.latency_ms ? CommandValue(*result.latency_ms) : CommandValue();
  out["error"] = result.error ? CommandValue(*result.error) : CommandValue();
  return out;
}

}  // namespace korvalen::desktop
