#pragma once

// The site reachability test: one HEAD request for a well-known site's home page through the
// core's local mixed port, classified into a short record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr const char* kGoogleHomePage = "https://www.google.com/";
inline constexpr const char* kGithubHomePage = "https://github.com/";
inline constexpr const char* kXHomePage = "https://x.com/";
inline constexpr const char* kYoutubeHomePage = "https://www.youtube.com/";

struct SiteTestResult {
  std::string id;
  std::string status;  // "ok", "restricted", "http_error", "error"
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};

// The home page of a site id ("google", "github", "x", "youtube"; exact), or none.
std::optional<std::string> site_test_url(std::string_view id);

// Tests `id` through the mixed port; "Unsupported connectivity test target" for an unknown id.
Result<SiteTestResult, std::string> run_site_test(std::string_view id, std::uint16_t mixed_port,
                                                  bool core_running);

// The request and its classification for any URL (the test itself, and tests with loopback
// targets).
SiteTestResult test_site_url(std::string id, const std::string& url, std::uint16_t mixed_port);

CommandValue serialize_site_result(const SiteTestResult& result);

}  // namespace korvalen::desktop
