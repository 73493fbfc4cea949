#include "singbox_decoding.h"

#include "text_util.h"

namespace korvalen::test_engine::singbox {
namespace {

std::string member_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string index_path(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// The check of one member name: exact spelling first, then without regard to ASCII case.
const Check* find_field(const Fields& fields, const std::string& key) {
  for (const auto& [name, check] : fields) {
    if (name == key) return &check;
  }
  for (const auto& [name, check] : fields) {
    if (iequals_ascii(name, key)) return &check;
  }
  return nullptr;
}

}  // namespace

// encoding/json's UnmarshalTypeError: "number" for a number in the wrong place, "number 1.5" for
// one that does not fit the integer asked for.
Outcome type_error(const Json& value, const std::string& path, const std::string& go_type,
                   bool show_number) {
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
    if (!value.is_array()) return element(value, path);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = element(value[i], index_path(path, i))) return fault;
    }
    return std::nullopt;
  };
}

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
    for (const auto& [key, item] : value.items()) {
      if (auto fault = element(item, member_path(path, key))) return fault;
    }
    return std::nullopt;
  };
}

Check anything() {
  return [](const Json&, const std::string&) -> Outcome { return std::nullopt; };
}

// A field the engine still knows only to refuse it when the service is built.
Check removed(std::string message) {
  return [message](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    return Fault{path + ": " + message, false};
  };
}

// Values of one of two shapes: `when_flag` for true/false, `otherwise` for the rest.
Check flag_or(Check otherwise) {
  return [otherwise](const Json& value, const std::string& path) -> Outcome {
    if (value.is_boolean()) return std::nullopt;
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
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Outcome check_members(const Json& value, const std::string& path, const Fields& fields,
                      const std::string& go_type) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return type_error(value, path, go_type);
  for (const auto& [key, item] : value.items()) {
    const Check* check = find_field(fields, key);
    if (check == nullptr) {
      return Fault{member_path(path, key) + ": json: unknown field \"" + key + "\""};
    }
    if (auto fault = (*check)(item, member_path(path, key))) return fault;
  }
  return std::nullopt;
}

Check object(Fields fields, std::string go_type) {
  auto shared = std::make_shared<const Fields>(std::move(fields));
  return [shared, go_type](const Json& value, const std::string& path) {
    return check_members(value, path, *shared, go_type);
  };
}

std::string member_text(const Json& value, const std::string& key) {
  for (const auto& [name, item] : value.items()) {
    if (iequals_ascii(name, key) && item.is_string()) return item.get<std::string>();
  }
  return "";
}

Check typed(std::shared_ptr<const Typed> spec) {
  return [spec](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, "option." + spec->what);
    std::string type = member_text(value, spec->key);
    if (type.empty()) type = spec->fallback;
    if (spec->opaque.count(type) != 0) return std::nullopt;
    const auto found = spec->types.find(type);
    if (found == spec->types.end()) {
      return Fault{path + ": unknown " + spec->what + " " + spec->key + ": " + type};
    }
    return check_members(value, path, found->second, "option." + spec->what);
  };
}

}  // namespace korvalen::test_engine::singbox
