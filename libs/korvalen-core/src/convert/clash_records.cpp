/*
 * Turns plain-data entries into proxy and group records, either from a whole object or one member
 * at a time. Both routes wrap each value in a MemberValue and pass it to read_member, which picks
 * the field by key, checks the type and notes required keys in RequiredKeys; missing_keys then has
 * the last word. Unknown keys are kept in the record's extra. Values are moved out of the input
 * trees, so an entry is used up by reading, even when the reading fails.
 */
#include "korvalen/convert/clash_records.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "korvalen/convert/json_values.h"

namespace korvalen::convert {

using Json = nlohmann::json;

// A member's value as it is read: a string as its text, anything else as its tree, which the
// record may take.
class detail::MemberValue {
 public:
  // Keeps a pointer to the caller's tree. Although take() and take_text() are const, they move out
  // of that tree, so a value can be taken only once.
  explicit MemberValue(Json& tree) : tree_(&tree) {}
  // Keeps a view, so the text must stay alive until the value has been taken.
  explicit MemberValue(std::string_view text) : text_(text) {}

  bool is_string() const { return tree_ == nullptr || tree_->is_string(); }
  bool is_null() const { return tree_ != nullptr && tree_->is_null(); }
  // Null for a string given as its text.
  Json* tree() const { return tree_; }

  // The text of a string.
  std::string take_text() const {
    // The tree must hold a string, as get_ref throws for another kind; read_text checks
    // is_string() first.
    return tree_ != nullptr ? std::move(tree_->get_ref<std::string&>()) : std::string(text_);
  }
  Json take() const { return tree_ != nullptr ? std::move(*tree_) : Json(std::string(text_)); }

 private:
  Json* tree_ = nullptr;
  std::string_view text_;
};

namespace {

using detail::MemberValue;

// For a value of the wrong kind, naming only that kind. A value of the right kind but outside the
// allowed range goes to value_error, which shows the value itself: for a port, true is a type
// error and 70000 a value error.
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

Unexpected<std::string> type_error(std::string_view key, std::string_view expected,
                                   const MemberValue& got) {
  const Json* tree = got.tree();
  // A value given as text has no tree, so an empty JSON string lends its kind, and both routes
  // word the error alike.
  return type_error(key, expected, tree != nullptr ? *tree : Json(""));
}

Result<std::string, std::string> read_text(std::string_view key, const MemberValue& value) {
  if (!value.is_string()) return type_error(key, "a string", value);
  return value.take_text();
}

Result<bool, std::string> read_bool(std::string_view key, const MemberValue& value) {
  // A null tree pointer means the value came as text, so it is a string and cannot be a boolean;
  // the test also guards the dereference.
  const Json* tree = value.tree();
  if (tree == nullptr || !tree->is_boolean()) return type_error(key, "a boolean", value);
  return tree->get<bool>();
}

Result<std::uint16_t, std::string> read_port(std::string_view key, const MemberValue& member) {
  constexpr std::string_view kExpected = "an integer in 0..65535";
  const Json* value = member.tree();
  if (value == nullptr || !value->is_number()) return type_error(key, kExpected, member);
  // Being held as unsigned is tested before the conversion, which would wrap a negative number. So
  // -1, 80.5 and 65536 all end as value errors, while 0 and 65535 pass.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 65535) {
    return value_error(key, kExpected, *value);
  }
  return static_cast<std::uint16_t>(value->get<std::uint64_t>());
}

Result<std::int64_t, std::string> read_i64(std::string_view key, const MemberValue& member) {
  constexpr std::string_view kExpected = "a signed 64-bit integer";
  const Json* value = member.tree();
  if (value == nullptr || !value->is_number()) return type_error(key, kExpected, member);
  // is_number_integer() is true for unsigned numbers as well, so these must be handled first.
  // 9223372036854775808, one above the signed maximum, is refused here instead of turning
  // negative.
  if (value->is_number_unsigned()) {
    const std::uint64_t number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return value_error(key, kExpected, *value);
    }
    return static_cast<std::int64_t>(number);
  }
  // What is left is a signed integer such as -5, or a float, which is refused even when it has no
  // fraction.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return value_error(key, kExpected, *value);
}

Result<std::vector<std::string>, std::string> read_text_list(std::string_view key,
                                                             const MemberValue& member) {
  Json* list = member.tree();
  // Null is no list either and fails here, unlike in the optional fields.
  if (list == nullptr || !list->is_array()) return type_error(key, "a list of strings", member);
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (Json& item : *list) {
    // The error names the kind of the offending item, not of the list. Items before it have
    // already been moved out.
    if (!item.is_string()) return type_error(key, "a list of strings", item);
    texts.push_back(std::move(item.get_ref<std::string&>()));
  }
  return texts;
}

// Optional fields take null for absent.
template <typename T, typename Read>
Result<void, std::string> read_optional(std::optional<T>& field, std::string_view key,
                                        const MemberValue& value, Read&& read) {
  if (value.is_null()) {
    field.reset();
    return {};
  }
  field = KV_TRY(read(key, value));
  return {};
}

Result<void, std::string> read_optional_text(std::optional<std::string>& field,
                                             std::string_view key, const MemberValue& value) {
  return read_optional(field, key, value, read_text);
}

Result<void, std::string> read_optional_bool(std::optional<bool>& field, std::string_view key,
                                             const MemberValue& value) {
  return read_optional(field, key, value, read_bool);
}

Result<void, std::string> read_optional_i64(std::optional<std::int64_t>& field,
                                            std::string_view key, const MemberValue& value) {
  return read_optional(field, key, value, read_i64);
}

void read_optional_raw(std::optional<Json>& field, const MemberValue& value) {
  // No type is checked: a number and a string are both kept as they came, and judging them is left
  // to whoever uses the field.
  if (value.is_null()) {
    field.reset();
  } else {
    field = value.take();
  }
}

void keep_extra(ExtraKeys& extra, std::string_view key, const MemberValue& value) {
  // Null is kept here as a value, while an optional field drops it.
  extra.emplace(std::string(key), value.take());
}

// The keys are told apart as views, by their length first.
Result<void, std::string> read_member(ClashProxy& proxy, RequiredKeys& seen, std::string_view key,
                                      const MemberValue& value) {
  // Required fields go through the plain readers, so a null name is a type error and not a missing
  // field. The seen flag is set only once the value has been read.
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
    // alter_id and alterId go to separate fields, as do sni and servername. An entry with both
    // spellings keeps both, and no preference is settled here.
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
    keep_extra(proxy.extra, key, value);
  }
  return {};
}

Result<void, std::string> read_member(ClashGroup& group, RequiredKeys& seen, std::string_view key,
                                      const MemberValue& value) {
  if (key == "name") {
    group.name = KV_TRY(read_text(key, value));
    seen.name = true;
  } else if (key == "type") {
    group.type = KV_TRY(read_text(key, value));
    seen.type = true;
  } else if (key == "proxies") {
    // The list is not among the required keys: a group without proxies passes missing_keys.
    group.proxies = KV_TRY(read_text_list(key, value));
  } else if (key == "url") {
    return read_optional_text(group.url, key, value);
  } else if (key == "interval") {
    read_optional_raw(group.interval, value);
  } else if (key == "tolerance") {
    read_optional_raw(group.tolerance, value);
  } else if (key == "include-all-proxies") {
    // Read as a plain boolean, so null is an error here, while disable-udp and lazy take null for
    // absent.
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
    keep_extra(group.extra, key, value);
  }
  return {};
}

// The unnamed record only selects the overload. Just the first gap is reported, in this fixed
// order: an entry with nothing but a type fails for its name, though server and port are missing
// too.
Result<void, std::string> missing_keys(const ClashProxy&, const RequiredKeys& seen) {
  if (!seen.name) return missing_field("name");
  if (!seen.type) return missing_field("type");
  if (!seen.server) return missing_field("server");
  if (!seen.port) return missing_field("port");
  return {};
}

Result<void, std::string> missing_keys(const ClashGroup&, const RequiredKeys& seen) {
  if (!seen.name) return missing_field("name");
  if (!seen.type) return missing_field("type");
  return {};
}

// Gives the template read_entry the name to put in its error when an entry is not an object.
constexpr std::string_view record_name(const ClashProxy&) { return "ClashProxy"; }
constexpr std::string_view record_name(const ClashGroup&) { return "ClashGroup"; }

// The members in ascending key order, as the tree keeps them: the first that cannot be read
// fails the entry.
template <typename Record>
Result<void, std::string> read_entry(Json& entry, Record& record) {
  if (!entry.is_object()) {
    return unexpected("invalid type: expected struct " + std::string(record_name(record)) +
                      ", got " + std::string(json_kind_name(entry)));
  }
  RequiredKeys seen;
  for (auto& [key, value] : entry.items()) {
    // The MemberValue points into the entry, so taking the value leaves that member hollow in the
    // tree.
    KV_TRY_VOID(read_member(record, seen, key, MemberValue(value)));
  }
  // Reached only when all members could be read, so a bad member outranks a missing key: an entry
  // holding just a numeric name fails for the name's type, not for the absent type key.
  return missing_keys(record, seen);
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
  // Sized once up front, so records are filled in place and never moved by growth.
  Records records(entries.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // One unreadable entry fails the whole list, and the records read so far are dropped.
    KV_TRY_VOID(read_one(entries[i], records[i]));
    // Assigning null destroys what remains of the entry; the array keeps its length, so the
    // indexes of both lists stay in step.
    entries[i] = nullptr;
  }
  return records;
}

}  // namespace

// Members arrive here in document order, while read_entry sees them in ascending key order. To end
// with the same error, this keeps the failure with the smallest key and not the first one met.
template <typename Record>
void ClashEntryReader<Record>::read(std::string_view key, const MemberValue& value) {
  // The entry as a tree would fail at the member whose key comes first; a member after it in
  // that order is never read there.
  if (error_ && key >= error_key_) return;
  // Suppose port fails and then cipher fails: cipher sorts before port, so it is still read and
  // its error replaces the other. A later name sorts after cipher and is skipped.
  if (auto read = read_member(record_, seen_, key, value); !read) {
    error_ = std::move(read).error();
    error_key_ = key;
  }
}

// A string arrives as a view and is copied only when a field takes it, so no JSON value is built
// for a known text field.
template <typename Record>
void ClashEntryReader<Record>::member(std::string_view key, std::string_view text) {
  read(key, MemberValue(text));
}

// The value may be moved from, so the caller must not count on its content afterwards.
template <typename Record>
void ClashEntryReader<Record>::member(std::string_view key, nlohmann::json& value) {
  read(key, MemberValue(value));
}

// Failures surface only here, as member() returns nothing. The kept error goes first because
// skipped members leave their required keys unmarked, which would otherwise be reported as
// missing.
template <typename Record>
Result<void, std::string> ClashEntryReader<Record>::finish() const {
  if (error_) return unexpected(*error_);
  return missing_keys(record_, seen_);
}

// The member functions are defined in this source file, so each record type used elsewhere needs
// its instantiation here to link.
template class ClashEntryReader<ClashProxy>;
template class ClashEntryReader<ClashGroup>;

// On failure the record may be partly filled and the entry partly emptied, so neither is fit for a
// second try.
Result<void, std::string> read_clash_proxy(nlohmann::json& entry, ClashProxy& proxy) {
  return read_entry(entry, proxy);
}

Result<void, std::string> read_clash_group(nlohmann::json& entry, ClashGroup& group) {
  return read_entry(entry, group);
}

Result<ClashProxies, std::string> read_clash_proxies(nlohmann::json&& list) {
  // The list is consumed: read_list empties each entry in turn, which is why it is taken as an
  // rvalue.
  return read_list<ClashProxies>(std::move(list), read_entry<ClashProxy>);
}

Result<std::vector<ClashGroup>, std::string> read_clash_groups(nlohmann::json&& list) {
  return read_list<std::vector<ClashGroup>>(std::move(list), read_entry<ClashGroup>);
}

}  // namespace korvalen::convert
