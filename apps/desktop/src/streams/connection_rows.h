#pragma once

// Connection rows: one "/connections" snapshot of the core turned into the payload of
// "connections://data": at most 1000 rows (id, host, rule, chains, byte counts, network, kind,
// local program, age) and the core's totals, with "truncated" holding the full count when the
// snapshot listed more. Missing or mistyped fields give empty texts, zeros or null; only a text
// that is not JSON gives no payload.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::desktop {

struct ConnectionProcessCache;

inline constexpr std::size_t kConnectionRowLimit = 1000;

// The payload for `snapshot`, or none when it is not valid JSON. Rows of one snapshot share one
// reading of the wall clock, `now_ms` (milliseconds since 1970). With `processes` (whose lock
// the caller holds), rows the core did not attribute are named from the cache, and a lookup is
// started for the rest: at most one at a time, at most every 5 s (10 s after three lookups in a
// row that brought nothing).
std::optional<nlohmann::json> build_connection_rows(std::string_view snapshot,
                                                    std::uint64_t now_ms,
                                                    ConnectionProcessCache* processes = nullptr);
std::optional<nlohmann::json> build_connection_rows(std::string_view snapshot,
                                                    ConnectionProcessCache* processes = nullptr);

// Milliseconds since 1970 of an RFC 3339 time stamp with a zone ("2026-03-09T08:15:02.123Z",
// "…+08:00"); none for anything else or for a time before 1970.
std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace korvalen::desktop
