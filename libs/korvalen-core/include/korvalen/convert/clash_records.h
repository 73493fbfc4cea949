#pragma once

// The records read from a Clash configuration's "proxies" and "proxy-groups" lists. Each names
// only the keys the conversion inspects; every other key of an entry is kept with its value in
// the record's extra keys, so that an option the conversion cannot carry over is refused
// instead of being lost unnoticed.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"

namespace korvalen::convert {

// Key text to value, iterated in ascending byte order of the key (a JSON object, or null while
// there is none: a profile has thousands of records, most of them without extra keys).
using ExtraKeys = nlohmann::json;

// One entry of "proxies". Optional fields read a null value as absent; the booleans keep their
// three states, since only an explicit false means something.
struct ClashProxy {
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> cipher;
  std::optional<std::string> password;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> alter_id;  // "alter_id"
  std::optional<std::string> username;
  std::optional<bool> tls;
  std::optional<std::string> network;
  std::optional<bool> udp;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  std::optional<nlohmann::json> ws_opts;  // any kind, unchecked here
  std::optional<std::string> servername;
  std::optional<std::int64_t> alter_id_camel;  // "alterId", a field of its own
  ExtraKeys extra;
};

// One entry of "proxy-groups". The raw JSON values are checked by the group conversion, which
// shows them in its messages as written.
struct ClashGroup {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::optional<std::string> url;
  std::optional<nlohmann::json> interval;
  std::optional<nlohmann::json> tolerance;
  bool include_all_proxies = false;
  bool include_all = false;
  std::vector<std::string> use;
  std::optional<std::string> filter;
  std::optional<bool> disable_udp;
  std::optional<nlohmann::json> expected_status;
  std::optional<bool> lazy;  // absent counts as true
  std::optional<nlohmann::json> default_selected;
  ExtraKeys extra;
};

// The whole list, in order; the values are moved out of `list`. The first entry that cannot be
// read fails the list with the reader's description, e.g. "missing field `server`" or "invalid
// type for `port`: expected an integer in 0..65535, got string". The caller puts "proxies: " or
// "proxy-groups: " in front of it.
// The proxies of a list. A profile has thousands, each record a few hundred bytes: held in blocks
// rather than one array that is moved to a larger one as it grows.
using ClashProxies = std::deque<ClashProxy>;

Result<ClashProxies, std::string> read_clash_proxies(nlohmann::json&& list);
Result<std::vector<ClashGroup>, std::string> read_clash_groups(nlohmann::json&& list);

namespace detail {
class MemberValue;
}

// Which of the keys an entry must have it had.
struct RequiredKeys {
  bool name = false;
  bool type = false;
  bool server = false;  // proxies only
  bool port = false;    // proxies only
};

// Reads one entry of a list that is handed over member by member, in any order, to the record
// and the error that reading the same entry as a tree gives: the error of the member whose key
// comes first in byte order, else the first missing key.
template <typename Record>
class ClashEntryReader {
 public:
  explicit ClashEntryReader(Record& record) : record_(record) {}

  // A member whose value is a string, by its text.
  void member(std::string_view key, std::string_view text);
  // A member with any other value, which may be moved from.
  void member(std::string_view key, nlohmann::json& value);
  Result<void, std::string> finish() const;

 private:
  void read(std::string_view key, const detail::MemberValue& value);

  Record& record_;
  RequiredKeys seen_;
  std::optional<std::string> error_;
  std::string error_key_;
};

extern template class ClashEntryReader<ClashProxy>;
extern template class ClashEntryReader<ClashGroup>;

// One entry of the list, read as the lists read each; its values are moved out of `entry`.
Result<void, std::string> read_clash_proxy(nlohmann::json& entry, ClashProxy& proxy);
Result<void, std::string> read_clash_group(nlohmann::json& entry, ClashGroup& group);

}  // namespace korvalen::convert
