#pragma once

// The HTTP side of the controller: reading a request's path and query the way the engines'
// router does, the engines' JSON answers and error bodies, and writing an answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "listener.h"

namespace korvalen::test_engine {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Json = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Query = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string content_type;
};

// JSON answers end with a line feed; texts from requests that are not UTF-8 are replaced.
std::string json_text(const Json& value);
Reply json_reply(const Json& value, http::status status = http::status::ok);
Reply message_reply(http::status status, const std::string& message);
Reply no_content();
Reply body_invalid();
Reply not_found();
Reply router_not_found();  // the router's plain "404 page not found"

// Go's url.ParseQuery: "+" is a space, escapes are decoded, the first value of a key counts.
Query parse_query(std::string_view text);
// The path's segments as the router captures them, each decoded once more as the engines do
// (keeping the captured text when that decode fails).
std::vector<std::string> path_segments(std::string_view raw_path);

bool constant_time_equal(std::string_view a, std::string_view b);
bool is_websocket_upgrade(const Request& request);
// A base-10 integer within [min, max] ("+" allowed), as strconv.ParseInt reads it.
std::optional<std::int64_t> parse_integer(const std::string& text, std::int64_t min,
                                          std::int64_t max);
// mihomo's expected-status lists: "204", "200-299", "200/204/301-302"; empty means any.
std::optional<std::vector<std::pair<int, int>>> parse_expected(const std::string& text);
const std::string& query_value(const Query& query, const std::string& key);

void write_reply(tcp::socket& socket, const Request& request, const Reply& reply,
                 error_code& error);

}  // namespace korvalen::test_engine
