#pragma once

// The pieces sing-box's strict decoding is built from (singbox_schema.cpp): checks of one JSON
// value against a Go option type, each naming the first fault with its path ("outbounds[1].tls")
// in encoding/json's words. Null passes every check, as Go leaves the field as it was.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvalen::test_engine::singbox {

using Json = nlohmann::ordered_json;

// A fault: its text, and whether the engine finds it while decoding (JSON errors) or while
// building the service from the decoded options (removed features).
struct Fault {
  std::string text;
  bool decoding = true;
};
using Outcome = std::optional<Fault>;
using Check = std::function<Outcome(const Json& value, const std::string& path)>;

Check text();
Check flag();
// An integer within [min, max], named `go_type` in the engine's messages.
Check integer(std::string go_type, std::int64_t min, std::uint64_t max);
// Go's duration text ("300ms", "24h").
Check duration();
// One value or a list of them.
Check listable(Check element);
Check list(Check element, std::string go_type = "[]interface {}");
Check map_of(Check element);
Check anything();
// A field the engine still knows only to refuse it when the service is built.
Check removed(std::string message);
// true/false, or what `otherwise` takes; a text, or what `otherwise` takes.
Check flag_or(Check otherwise);
Check text_or(Check otherwise);

// An object's fields and their checks; an unknown field is a fault. Names match exactly, then
// without regard to ASCII case, as encoding/json matches them.
using Fields = std::vector<std::pair<std::string, Check>>;
Fields operator+(Fields a, const Fields& b);
Outcome check_members(const Json& value, const std::string& path, const Fields& fields,
                      const std::string& go_type);
Check object(Fields fields, std::string go_type);

// Objects whose fields depend on a discriminating member ("type").
struct Typed {
  std::string what;          // "outbound", "DNS server" …: for "unknown … type: x"
  std::string key = "type";  // the discriminating member
  std::string fallback;      // the type when the member is absent or empty
  std::map<std::string, Fields> types;
  std::set<std::string> opaque;  // known types whose fields are not checked
};
Check typed(std::shared_ptr<const Typed> spec);

// The text of `key` (matched without regard to case), or "".
std::string member_text(const Json& value, const std::string& key);
Outcome type_error(const Json& value, const std::string& path, const std::string& go_type,
                   bool show_number = false);

}  // namespace korvalen::test_engine::singbox
