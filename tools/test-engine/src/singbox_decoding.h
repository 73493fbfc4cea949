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

// A fault the engine finds while decoding, with its path in front.
struct Fault {
  std::string text;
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
// true/false, or what `otherwise` takes; a text, or what `otherwise` takes.
Check flag_or(Check otherwise);
Check text_or(Check otherwise);

// An object's fields and their checks; an unknown field is a fault. Names match exactly, then
// without regard to ASCII case, as encoding/json matches them.
using Fields = std::vector<std::pair<std::string, Check>>;
Fields operator+(Fields a, const Fields& b);
// How an object takes the members its fields do not name.
struct MemberRules {
  // Names that match only as written: the engine strips them before the case-blind decoding
  // (an outbound's "type" and "tag"), so "Type" is an unknown field there.
  std::set<std::string> exact;
  // The engine decodes the object without refusing unknown fields (a reject action's options).
  bool ignore_unknown = false;
};
Outcome check_members(const Json& value, const std::string& path, const Fields& fields,
                      const std::string& go_type, const MemberRules& rules = {});
Check object(Fields fields, std::string go_type);

// The member of `value` that `key` names (exactly, else without regard to case), or nullptr.
const Json* find_member(const Json& value, const std::string& key);
// Whether a member decodes to the zero value of its Go type (absent, null, false, 0, "", "0s").
bool is_zero_member(const Json& value, const std::string& key);

// Objects whose fields depend on a discriminating member ("type"), which with "tag" matches only
// as written.
struct Typed {
  std::string what;          // "outbound", "transport" …: for "unknown … type: x"
  std::string key = "type";  // the discriminating member
  std::string fallback;      // the type when the member is absent or empty
  std::map<std::string, Fields> types;
  std::set<std::string> opaque;  // known types whose fields are not checked
  // Types the engine refuses while decoding, with its words ("dns outbound is deprecated …").
  std::map<std::string, std::string> refused;
  // A check of the whole object once its members passed (the legacy inbound fields).
  std::map<std::string, Check> after;
};
Check typed(std::shared_ptr<const Typed> spec);

// Option types the engine uses in several places.
Check domain_strategy();  // "", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
Check network_list();     // "tcp", "udp", or a list of them
Check domain_resolver();  // a DNS server's tag, or {"server": …} with its options
Fields dial_fields();     // an outbound's (or a DNS server's) dialer

// The text of `key` (matched without regard to case), or "".
std::string member_text(const Json& value, const std::string& key);
Outcome type_error(const Json& value, const std::string& path, const std::string& go_type,
                   bool show_number = false);

}  // namespace korvalen::test_engine::singbox
