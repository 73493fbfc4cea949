/*
 * Builds small closures that each inspect one JSON value and return either nothing or the first
 * fault, worded with the path that leads to it. Leaf checks judge a single value, while the
 * composite ones call the checks they were given and extend the path by a member name or an index.
 * Objects go through check_members, directly from object() or after typed() has picked a field
 * table by the discriminating member. The closures own what they capture and change none of it, so
 * a check can be copied into several tables and run repeatedly. A fault ends the walk at once, so
 * later members are not looked at.
 */
#include "singbox_decoding.h"

#include "text_util.h"

namespace korvalen::test_engine::singbox {
namespace {

std::string member_path(const std::string& path, const std::string& key) {
  // At the root the path is empty, and the key then stands alone without a leading dot.
  return path.empty() ? key : path + "." + key;
}

std::string index_path(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// The check of one member name: exact spelling first, then without regard to ASCII case unless
// the field takes its own spelling only.
const Check* find_field(const Fields& fields, const std::string& key,
                        const std::set<std::string>& exact) {
  // The exact pass must finish before the case-blind one; in a single pass an earlier field
  // differing only in case could take a key that a later field spells exactly. Within a pass the
  // first listed field wins.
  for (const auto& [name, check] : fields) {
    if (name == key) return &check;
  }
  for (const auto& [name, check] : fields) {
    // The exemption goes by the field's own name: with "type" in `exact`, the key "Type" finds
    // nothing here and ends up as an unknown field.
    if (exact.count(name) == 0 && iequals_ascii(name, key)) return &check;
  }
  return nullptr;
}

}  // namespace

// encoding/json's UnmarshalTypeError: "number" for a number in the wrong place, "number 1.5" for
// one that does not fit the integer asked for.
Outcome type_error(const Json& value, const std::string& path, const std::string& go_type,
                   bool show_number) {
  // The starting word also stands for null, which none of the tests below changes.
  std::string what = "object";
  if (value.is_string()) what = "string";
  if (value.is_boolean()) what = "bool";
  if (value.is_array()) what = "array";
  if (value.is_number()) what = show_number ? "number " + value.dump() : "number";
  const std::string message =
      "json: cannot unmarshal " + what + " into Go value of type " + go_type;
  return Fault{path.empty() ? message : path + ": " + message};
}

Check text() {
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null() || value.is_string()) return std::nullopt;
    return type_error(value, path, "string");
  };
}

Check flag() {
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null() || value.is_boolean()) return std::nullopt;
    return type_error(value, path, "bool");
  };
}

Check integer(std::string go_type, std::int64_t min, std::uint64_t max) {
  return [go_type, min, max](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) return type_error(value, path, go_type);
    // The parser stores a non-negative integer as unsigned and a negative one as signed, so each
    // kind is compared with the bound it could break, without a wrapping conversion.
    // is_number_integer() is true for both kinds, hence the exclusion. With a range of 0 to 65535,
    // 70000 fails on max and -1 on min, while 1.5 is neither kind and is reported as "number 1.5".
    const bool fits = (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) ||
                      (value.is_number_integer() && !value.is_number_unsigned() &&
                       value.get<std::int64_t>() >= min);
    if (!fits) return type_error(value, path, go_type, true);
    return std::nullopt;
  };
}

// Durations are texts in Go's form ("300ms", "24h").
Check duration() {
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return type_error(value, path, "string");
    std::string error;
    if (!parse_go_duration(value.get<std::string>(), error)) return Fault{path + ": " + error};
    return std::nullopt;
  };
}

// One value or a list of them.
Check listable(Check element) {
  return [element](const Json& value, const std::string& path) -> Outcome {
    // A lone value keeps the path unchanged, and null is left to the element check. In a list the
    // third item is reported as "network_type[2]"; an empty list passes.
    if (!value.is_array()) return element(value, path);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = element(value[i], index_path(path, i))) return fault;
    }
    return std::nullopt;
  };
}

// Unlike listable(), a single value outside a list is a fault here, worded with go_type.
Check list(Check element, std::string go_type) {
  return [element, go_type](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return type_error(value, path, go_type);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = element(value[i], index_path(path, i))) return fault;
    }
    return std::nullopt;
  };
}

Check map_of(Check element) {
  return [element](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, "map[string]interface {}");
    // Keys are free and never refused; they only serve to extend the path for the check of their
    // values.
    for (const auto& [key, item] : value.items()) {
      if (auto fault = element(item, member_path(path, key))) return fault;
    }
    return std::nullopt;
  };
}

Check anything() {
  return [](const Json&, const std::string&) -> Outcome { return std::nullopt; };
}

// Values of one of two shapes: `when_flag` for true/false, `otherwise` for the rest.
Check flag_or(Check otherwise) {
  return [otherwise](const Json& value, const std::string& path) -> Outcome {
    if (value.is_boolean()) return std::nullopt;
    // Whatever is not a boolean, null included, is judged by `otherwise`, so a wrong shape is
    // reported under that check's Go type and not as a bool.
    return otherwise(value, path);
  };
}

Check text_or(Check otherwise) {
  return [otherwise](const Json& value, const std::string& path) -> Outcome {
    if (value.is_string()) return std::nullopt;
    return otherwise(value, path);
  };
}

Fields operator+(Fields a, const Fields& b) {
  // The fields of `a` stay in front, so when both tables hold the same name find_field() uses the
  // check from `a`.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Outcome check_members(const Json& value, const std::string& path, const Fields& fields,
                      const std::string& go_type, const MemberRules& rules) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return type_error(value, path, go_type);
  // The walk follows the document's member order, which ordered_json keeps, and not the order of
  // `fields`. The fault reported is therefore the earliest one in the text. A field that is absent
  // is never a fault here.
  for (const auto& [key, item] : value.items()) {
    const Check* check = find_field(fields, key, rules.exact);
    // Only members without a field are skipped; those that `fields` names are still checked.
    if (check == nullptr && rules.ignore_unknown) continue;
    if (check == nullptr) {
      return Fault{member_path(path, key) + ": json: unknown field \"" + key + "\""};
    }
    if (auto fault = (*check)(item, member_path(path, key))) return fault;
  }
  return std::nullopt;
}

Check object(Fields fields, std::string go_type) {
  // Copying a std::function copies its captures. Sharing one constant table keeps copies of the
  // check cheap, and keeps the table alive as long as any copy exists.
  auto shared = std::make_shared<const Fields>(std::move(fields));
  return [shared, go_type](const Json& value, const std::string& path) {
    return check_members(value, path, *shared, go_type);
  };
}

// The pointer leads into `value`, so it holds only while that object lives and is not modified.
const Json* find_member(const Json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  if (const auto exact = value.find(key); exact != value.end()) return &*exact;
  for (const auto& [name, item] : value.items()) {
    if (iequals_ascii(name, key)) return &item;
  }
  return nullptr;
}

bool is_zero_member(const Json& value, const std::string& key) {
  const Json* member = find_member(value, key);
  if (member == nullptr || member->is_null()) return true;
  if (member->is_boolean()) return !member->get<bool>();
  if (member->is_number()) return member->get<double>() == 0;
  // Lists and nested objects count as set, even when they are empty.
  if (!member->is_string()) return false;
  const std::string text = member->get<std::string>();
  std::string error;
  const auto duration = parse_go_duration(text, error);
  // These tests apply whatever the key: "as_is" counts as zero like an empty text, and so does a
  // text that parses to a zero duration. "0s" is zero, "300ms" is not.
  return text.empty() || text == "as_is" || (duration && duration->count() == 0);
}

std::string member_text(const Json& value, const std::string& key) {
  for (const auto& [name, item] : value.items()) {
    // Takes the first match in document order that is a string, with no preference for the exact
    // spelling as find_member() has. A member of another shape is passed over, so "type": 5 reads
    // as empty.
    if (iequals_ascii(name, key) && item.is_string()) return item.get<std::string>();
  }
  return "";
}

Check typed(std::shared_ptr<const Typed> spec) {
  return [spec](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, "option." + spec->what);
    // The lookup ignores case but the member check below does not: {"Type": "direct"} selects the
    // fields of "direct" and then fails because "Type" is an unknown field.
    std::string type = member_text(value, spec->key);
    if (type.empty()) type = spec->fallback;
    // The order of the lookups matters: a refused type gives its own message even if it is listed
    // elsewhere too, and an opaque type passes before its members or any `after` check are looked
    // at. Only then can a type be called unknown.
    if (const auto refused = spec->refused.find(type); refused != spec->refused.end()) {
      return Fault{path + ": " + refused->second};
    }
    if (spec->opaque.count(type) != 0) return std::nullopt;
    const auto found = spec->types.find(type);
    if (found == spec->types.end()) {
      return Fault{path + ": unknown " + spec->what + " " + spec->key + ": " + type};
    }
    if (auto fault = check_members(value, path, found->second, "option." + spec->what,
                                   MemberRules{{spec->key, "tag"}, false})) {
      return fault;
    }
    // Runs last, so the check of the whole object can count on members that have already passed
    // their own checks.
    const auto after = spec->after.find(type);
    return after == spec->after.end() ? std::nullopt : after->second(value, path);
  };
}

Check domain_strategy() {
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return type_error(value, path, "string");
    const std::string text = value.get<std::string>();
    for (const char* known :
         {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}) {
      // The comparison is case-sensitive, so "Prefer_IPv4" is refused as unknown.
      if (text == known) return std::nullopt;
    }
    return Fault{path + ": unknown domain strategy: " + text};
  };
}

Check network_list() {
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    std::vector<Json> names;
    if (value.is_array()) {
      names.assign(value.begin(), value.end());
    } else {
      // A lone value becomes a list of one, so both shapes share the loop below. Faults carry the
      // path of the whole member without an index: ["tcp", "icmp"] under "network" gives "network:
      // unknown network: icmp".
      names.push_back(value);
    }
    for (const Json& name : names) {
      if (!name.is_string()) return type_error(name, path, "string");
      const std::string text = name.get<std::string>();
      if (text != "tcp" && text != "udp") return Fault{path + ": unknown network: " + text};
    }
    return std::nullopt;
  };
}

Check domain_resolver() {
  // A text passes whatever it says; whether it names an existing server is not examined here. Any
  // other shape, a number for instance, is reported against option.DomainResolveOptions.
  return text_or(object({{"server", text()},
                         {"timeout", duration()},
                         {"strategy", domain_strategy()},
                         {"disable_cache", flag()},
                         {"disable_optimistic_cache", flag()},
                         {"rewrite_ttl", integer("uint32", 0, 0xFFFFFFFFu)},
                         {"client_subnet", text()}},
                        "option.DomainResolveOptions"));
}

// Returns a fresh table that can be joined to a type's own fields with operator+. Not every value
// is examined closely: routing_mark takes any shape and network_strategy any text, while
// domain_strategy accepts only its known words.
Fields dial_fields() {
  const Check S = text();
  const Check B = flag();
  const Check D = duration();
  const Check LS = listable(S);
  return {{"detour", S},
          {"bind_interface", S},
          {"inet4_bind_address", S},
          {"inet6_bind_address", S},
          {"bind_address_no_port", B},
          {"protect_path", S},
          {"routing_mark", anything()},
          {"reuse_addr", B},
          {"netns", S},
          {"connect_timeout", D},
          {"tcp_fast_open", B},
          {"tcp_multi_path", B},
          {"disable_tcp_keep_alive", B},
          {"tcp_keep_alive", D},
          {"tcp_keep_alive_interval", D},
          {"udp_fragment", B},
          {"domain_resolver", domain_resolver()},
          {"network_strategy", S},
          {"network_type", LS},
          {"fallback_network_type", LS},
          {"fallback_delay", D},
          {"domain_strategy", domain_strategy()}};
}

}  // namespace korvalen::test_engine::singbox
