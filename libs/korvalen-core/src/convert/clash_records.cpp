#include "korvalen/convert/clash_records.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "korvalen/convert/json_values.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;

Unexpected<std::string> type_error(std::string_view key, std::string_view expected,
                                   const Json& got) {
  return unexpected("invalid type for `" + std::string(key) + "`: expected " +
                    std::string(expected) + ", got " + std::string(json_kind_name(got)));
}

Unexpected<std::string> value_error(std::string_view key, std::string_view expected,
                                    const Json& got) {
  return unexpected("invalid value for `" + std::string(key) + "`: expected " +
                    std::string(expected) + ", got " + json_text(got));
}

Unexpected<std::string> missing_field(std::string_view key) {
  return unexpected("missing field `" + std::string(key) + "`");
}

Result<std::string, std::string> read_text(std::string_view key, Json& value) {
  if (!value.is_string()) return type_error(key, "a string", value);
  return std::move(value.get_ref<std::string&>());
}

Result<bool, std::string> read_bool(std::string_view key, const Json& value) {
  if (!value.is_boolean()) return type_error(key, "a boolean", value);
  return value.get<bool>();
}

Result<std::uint16_t, std::string> read_port(std::string_view key, const Json& value) {
  constexpr std::string_view kExpected = "an integer in 0..65535";
  if (!value.is_number()) return type_error(key, kExpected, value);
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
    return value_error(key, kExpected, value);
  }
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

Result<std::int64_t, std::string> read_i64(std::string_view key, const Json& value) {
  constexpr std::string_view kExpected = "a signed 64-bit integer";
  if (!value.is_number()) return type_error(key, kExpected, value);
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value_error(key, kExpected, value);
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return value_error(key, kExpected, value);
}

Result<std::vector<std::string>, std::string> read_text_list(std::string_view key, Json& value) {
  if (!value.is_array()) return type_error(key, "a list of strings", value);
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (Json& item : value) {
    if (!item.is_string()) return type_error(key, "a list of strings", item);
    texts.push_back(std::move(item.get_ref<std::string&>()));
  }
  return texts;
}

// Optional fields take null for absent.
template <typename T, typename Read>
Result<void, std::string> read_optional(std::optional<T>& field, std::string_view key, Json& value,
                                        Read&& read) {
  if (value.is_null()) {
    field.reset();
    return {};
  }
  field = KV_TRY(read(key, value));
  return {};
}

Result<void, std::string> read_optional_text(std::optional<std::string>& field,
                                             std::string_view key, Json& value) {
  return read_optional(field, key, value, read_text);
}

Result<void, std::string> read_optional_bool(std::optional<bool>& field, std::string_view key,
                                             Json& value) {
  return read_optional(field, key, value, read_bool);
}

Result<void, std::string> read_optional_i64(std::optional<std::int64_t>& field,
                                            std::string_view key, Json& value) {
  return read_optional(field, key, value, read_i64);
}

void read_optional_raw(std::optional<Json>& field, Json& value) {
  if (value.is_null()) {
    field.reset();
  } else {
    field = std::move(value);
  }
}

// Which required keys an entry had.
struct Seen {
  bool name = false;
  bool type = false;
  bool server = false;
  bool port = false;
};

// The keys are told apart as views, by their length first.
Result<void, std::string> read_proxy_member(ClashProxy& proxy, Seen& seen, const std::string& text,
                                            Json& value) {
  const std::string_view key = text;
  if (key == "name") {
    proxy.name = KV_TRY(read_text(key, value));
    seen.name = true;
  } else if (key == "type") {
    proxy.type = KV_TRY(read_text(key, value));
    seen.type = true;
  } else if (key == "server") {
    proxy.server = KV_TRY(read_text(key, value));
    seen.server = true;
  } else if (key == "port") {
    proxy.port = KV_TRY(read_port(key, value));
    seen.port = true;
  } else if (key == "cipher") {
    return read_optional_text(proxy.cipher, key, value);
  } else if (key == "password") {
    return read_optional_text(proxy.password, key, value);
  } else if (key == "uuid") {
    return read_optional_text(proxy.uuid, key, value);
  } else if (key == "alter_id") {
    return read_optional_i64(proxy.alter_id, key, value);
  } else if (key == "username") {
    return read_optional_text(proxy.username, key, value);
  } else if (key == "tls") {
    return read_optional_bool(proxy.tls, key, value);
  } else if (key == "network") {
    return read_optional_text(proxy.network, key, value);
  } else if (key == "udp") {
    return read_optional_bool(proxy.udp, key, value);
  } else if (key == "sni") {
    return read_optional_text(proxy.sni, key, value);
  } else if (key == "skip-cert-verify") {
    return read_optional_bool(proxy.skip_cert_verify, key, value);
  } else if (key == "ws-opts") {
    read_optional_raw(proxy.ws_opts, value);
  } else if (key == "servername") {
    return read_optional_text(proxy.servername, key, value);
  } else if (key == "alterId") {
    return read_optional_i64(proxy.alter_id_camel, key, value);
  } else {
    proxy.extra.emplace(text, std::move(value));
  }
  return {};
}

Result<void, std::string> read_proxy(Json& entry, ClashProxy& proxy) {
  if (!entry.is_object()) {
    return unexpected("invalid type: expected struct ClashProxy, got " +
                      std::string(json_kind_name(entry)));
  }
  Seen seen;
  for (auto& [key, value] : entry.items()) {
    KV_TRY_VOID(read_proxy_member(proxy, seen, key, value));
  }
  if (!seen.name) return missing_field("name");
  if (!seen.type) return missing_field("type");
  if (!seen.server) return missing_field("server");
  if (!seen.port) return missing_field("port");
  return {};
}

Result<void, std::string> read_group_member(ClashGroup& group, Seen& seen, const std::string& text,
                                            Json& value) {
  const std::string_view key = text;
  if (key == "name") {
    group.name = KV_TRY(read_text(key, value));
    seen.name = true;
  } else if (key == "type") {
    group.type = KV_TRY(read_text(key, value));
    seen.type = true;
  } else if (key == "proxies") {
    group.proxies = KV_TRY(read_text_list(key, value));
  } else if (key == "url") {
    return read_optional_text(group.url, key, value);
  } else if (key == "interval") {
    read_optional_raw(group.interval, value);
  } else if (key == "tolerance") {
    read_optional_raw(group.tolerance, value);
  } else if (key == "include-all-proxies") {
    group.include_all_proxies = KV_TRY(read_bool(key, value));
  } else if (key == "include-all") {
    group.include_all = KV_TRY(read_bool(key, value));
  } else if (key == "use") {
    group.use = KV_TRY(read_text_list(key, value));
  } else if (key == "filter") {
    return read_optional_text(group.filter, key, value);
  } else if (key == "disable-udp") {
    return read_optional_bool(group.disable_udp, key, value);
  } else if (key == "expected-status") {
    read_optional_raw(group.expected_status, value);
  } else if (key == "lazy") {
    return read_optional_bool(group.lazy, key, value);
  } else if (key == "default-selected") {
    read_optional_raw(group.default_selected, value);
  } else {
    group.extra.emplace(text, std::move(value));
  }
  return {};
}

Result<void, std::string> read_group(Json& entry, ClashGroup& group) {
  if (!entry.is_object()) {
    return unexpected("invalid type: expected struct ClashGroup, got " +
                      std::string(json_kind_name(entry)));
  }
  Seen seen;
  for (auto& [key, value] : entry.items()) {
    KV_TRY_VOID(read_group_member(group, seen, key, value));
  }
  if (!seen.name) return missing_field("name");
  if (!seen.type) return missing_field("type");
  return {};
}

// Each record is read in its place in the list: the records are large and many. Each entry is
// freed as soon as its record is read, while it is still in the cache.
template <typename Records, typename ReadOne>
Result<Records, std::string> read_list(Json&& list, ReadOne&& read_one) {
  if (!list.is_array()) {
    return unexpected("invalid type: expected a sequence, got " +
                      std::string(json_kind_name(list)));
  }
  auto& entries = list.get_ref<Json::array_t&>();
  Records records(entries.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    KV_TRY_VOID(read_one(entries[i], records[i]));
    entries[i] = nullptr;
  }
  return records;
}

}  // namespace

Result<void, std::string> read_clash_proxy(nlohmann::json& entry, ClashProxy& proxy) {
  return read_proxy(entry, proxy);
}

Result<void, std::string> read_clash_group(nlohmann::json& entry, ClashGroup& group) {
  return read_group(entry, group);
}

Result<ClashProxies, std::string> read_clash_proxies(nlohmann::json&& list) {
  return read_list<ClashProxies>(std::move(list), read_proxy);
}

Result<std::vector<ClashGroup>, std::string> read_clash_groups(nlohmann::json&& list) {
  return read_list<std::vector<ClashGroup>>(std::move(list), read_group);
}

}  // namespace korvalen::convert
