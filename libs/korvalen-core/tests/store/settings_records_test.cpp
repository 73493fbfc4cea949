/*
 * Checks how the engine, UI, log, update and DNS settings are read from JSON and written back.
 * Unlike the routing records, these take a default for an absent key or a short array, and much of
 * the testing is about which default applies and when an input is still refused. Each settings
 * type has a fixed record and a matching compact text, which are compared in both directions and
 * must be changed together. Log and DNS settings are read both as store text and as a command
 * argument, which differ in the error for over-long arrays.
 */
#include "korvalen/store/settings_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_util.h"

namespace korvalen::store {
namespace {

using test::expect_errors;
using test::read_error;
using test::read_ok;

Result<EngineConfig, json::JsonError> read_engine(json::Value& value) {
  return deserialize_engine_config(value);
}
Result<UiSettings, json::JsonError> read_ui(json::Value& value) {
  return deserialize_ui_settings(value);
}
Result<LogSettings, json::JsonError> read_logs(json::Value& value) {
  return deserialize_log_settings(value);
}
// Passes Source::Argument, where read_logs leaves the source out. The tests see the difference in
// the error for an array that is too long.
Result<LogSettings, json::JsonError> read_logs_argument(json::Value& value) {
  return deserialize_log_settings(value, json::Source::Argument);
}
Result<UpdateSettings, json::JsonError> read_update(json::Value& value) {
  return deserialize_update_settings(value);
}
Result<DnsSettings, json::JsonError> read_dns(json::Value& value) {
  return deserialize_dns_settings(value);
}
Result<DnsSettings, json::JsonError> read_dns_argument(json::Value& value) {
  return deserialize_dns_settings(value, json::Source::Argument);
}

// Records with no field at its default, and their compact texts.
const EngineConfig kEngine{.engine = EngineKind::SingBox,
                           .channel = "beta",
                           .mixed_port = 1080,
                           .allow_lan = true,
                           .flag_emoji = false,
                           .unified_delay = false,
                           .tun_enable = true,
                           .linux_wireguard_coexist = true,
                           .proxy_bypass = {"localhost", "10.0.0.0/8"}};
// The keys stand in field order, which is the order the writer uses. The reader accepts any order,
// so only the writing checks depend on it.
constexpr std::string_view kEngineCompact =
    R"({"engine":"singbox","channel":"beta","mixed_port":1080,"allow_lan":true,)"
    R"("flag_emoji":false,"unified_delay":false,"tun_enable":true,)"
    R"("linux_wireguard_coexist":true,"proxy_bypass":["localhost","10.0.0.0/8"]})";

const UiSettings kUi{
    .theme = "dark", .lang = "de", .lightweight_close = true, .deep_link_import_confirm = false};
constexpr std::string_view kUiCompact =
    R"({"theme":"dark","lang":"de","lightweight_close":true,"deep_link_import_confirm":false})";

const LogSettings kLogs{.save_enabled = false, .retention_days = 30};
constexpr std::string_view kLogsCompact = R"({"save_enabled":false,"retention_days":30})";

const UpdateSettings kUpdate{.auto_check = false, .auto_download = true};
constexpr std::string_view kUpdateCompact = R"({"auto_check":false,"auto_download":true})";

// Lists of two, one and zero servers sit side by side, so a mix-up between the three name server
// fields would show.
const DnsSettings kDns{.mode = DnsMode::Custom,
                       .proxy_nameservers = {"https://1.1.1.1/dns-query", "tls://9.9.9.9"},
                       .direct_nameservers = {"223.5.5.5"},
                       .bootstrap_nameservers = {}};
constexpr std::string_view kDnsCompact =
    R"({"mode":"custom","proxy_nameservers":["https://1.1.1.1/dns-query","tls://9.9.9.9"],)"
    R"("direct_nameservers":["223.5.5.5"],"bootstrap_nameservers":[]})";

// These are the values of a record created in code. For the engine config they are not the same as
// what an empty object reads as, because the channel differs: "stable" here, an empty string
// there.
TEST(SettingsRecords, WholeRecordDefaults) {
  const EngineConfig engine;
  EXPECT_EQ(engine.engine, EngineKind::Mihomo);
  EXPECT_EQ(engine.channel, "stable");
  EXPECT_EQ(serialize_engine_config_compact(engine),
            R"({"engine":"mihomo","channel":"stable","mixed_port":7897,"allow_lan":false,)"
            R"("flag_emoji":true,"unified_delay":true,"tun_enable":false,)"
            R"("linux_wireguard_coexist":false,"proxy_bypass":[]})");
  EXPECT_EQ(serialize_ui_settings_compact(UiSettings{}),
            R"({"theme":"system","lang":"en","lightweight_close":false,)"
            R"("deep_link_import_confirm":true})");
  EXPECT_EQ(serialize_log_settings_compact(LogSettings{}),
            R"({"save_enabled":true,"retention_days":7})");
  EXPECT_EQ(serialize_update_settings_compact(UpdateSettings{}),
            R"({"auto_check":true,"auto_download":false})");
  EXPECT_EQ(serialize_dns_settings_compact(DnsSettings{}),
            R"({"mode":"inherit","proxy_nameservers":[],"direct_nameservers":[],)"
            R"("bootstrap_nameservers":[]})");
}

// The channel has two defaults. A default-constructed EngineConfig says "stable", but once an
// object is present and lacks the key, the channel reads as an empty string. Replacing the
// reader's default with the record's own would break this.
TEST(EngineSettings, PresentObjectWithoutChannelReadsTheEmptyChannel) {
  EngineConfig expected;
  expected.channel = "";

  // The other fields do match the constructed defaults, which is why expected differs from
  // EngineConfig{} in the channel alone. The empty channel is then written out as such, not turned
  // back into "stable".
  const EngineConfig from_object = read_ok("{}", read_engine);
  EXPECT_EQ(from_object, expected);
  EXPECT_NE(serialize_engine_config_compact(from_object).find(R"("channel":"")"),
            std::string::npos);

  // The array form follows the same rule: one element sets the engine, and the channel, being the
  // second field, falls back to the empty string.
  const EngineConfig from_array = read_ok(R"(["singbox"])", read_engine);
  expected.engine = EngineKind::SingBox;
  EXPECT_EQ(from_array, expected);
}

// For these four types the default of each key equals that of the constructed record, so an empty
// object and a fresh record cannot be told apart.
TEST(SettingsRecords, EmptyObjectsReadAsKeyDefaults) {
  EXPECT_EQ(read_ok("{}", read_ui), UiSettings{});
  EXPECT_EQ(read_ok("{}", read_logs), LogSettings{});
  EXPECT_EQ(read_ok("{}", read_update), UpdateSettings{});
  EXPECT_EQ(read_ok("{}", read_dns), DnsSettings{});
}

// Elements fill the fields from the front and the rest take their defaults, down to an empty
// array. [false] for the logs gives save_enabled false and keeps the 7 days of retention.
TEST(SettingsRecords, ShortArraysTakeKeyDefaultsForTheRest) {
  EXPECT_EQ(read_ok("[]", read_logs), LogSettings{});
  EXPECT_EQ(read_ok("[false]", read_logs), (LogSettings{.save_enabled = false}));
  EXPECT_EQ(read_ok("[false]", read_update), (UpdateSettings{.auto_check = false}));
  EXPECT_EQ(read_ok(R"(["dark"])", read_ui), (UiSettings{.theme = "dark"}));

  // Three elements set engine, channel and mixed_port. flag_emoji comes later in the record and
  // stays true, its default, rather than becoming a zero value.
  const EngineConfig engine = read_ok(R"(["mihomo","nightly",1])", read_engine);
  EXPECT_EQ(engine.channel, "nightly");
  EXPECT_EQ(engine.mixed_port, 1);
  EXPECT_TRUE(engine.flag_emoji);
}

// Defaults make short arrays valid, but not long ones. Log settings have two fields and DNS
// settings four, so three and five elements are each one too many, and the wording depends on the
// source.
TEST(SettingsRecords, OverLongArraysAreRefused) {
  EXPECT_EQ(read_error("[true,7,1]", read_logs), "trailing characters");
  EXPECT_EQ(read_error("[true,7,1]", read_logs_argument),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error(R"(["custom",[],[],[],[]])", read_dns), "trailing characters");
  EXPECT_EQ(read_error(R"(["custom",[],[],[],[]])", read_dns_argument),
            "invalid length 5, expected fewer elements in array");
}

// Comparing both ways against a fixed text finds what a plain round trip would miss, such as a key
// renamed in the reader and the writer alike.
TEST(SettingsRecords, CompactTextsAndRoundTrip) {
  EXPECT_EQ(serialize_engine_config_compact(kEngine), kEngineCompact);
  EXPECT_EQ(serialize_ui_settings_compact(kUi), kUiCompact);
  EXPECT_EQ(serialize_log_settings_compact(kLogs), kLogsCompact);
  EXPECT_EQ(serialize_update_settings_compact(kUpdate), kUpdateCompact);
  EXPECT_EQ(serialize_dns_settings_compact(kDns), kDnsCompact);

  EXPECT_EQ(read_ok(kEngineCompact, read_engine), kEngine);
  EXPECT_EQ(read_ok(kUiCompact, read_ui), kUi);
  EXPECT_EQ(read_ok(kLogsCompact, read_logs), kLogs);
  EXPECT_EQ(read_ok(kUpdateCompact, read_update), kUpdate);
  EXPECT_EQ(read_ok(kDnsCompact, read_dns), kDns);
}

// The engine keys appear in reverse field order here, and the record must come out equal to
// kEngine.
TEST(SettingsRecords, KeyOrderDoesNotMatterOnReading) {
  EXPECT_EQ(read_ok(R"({"proxy_bypass":["localhost","10.0.0.0/8"],"linux_wireguard_coexist":true,)"
                    R"("tun_enable":true,"unified_delay":false,"flag_emoji":false,)"
                    R"("allow_lan":true,"mixed_port":1080,"channel":"beta","engine":"singbox"})",
                    read_engine),
            kEngine);
  EXPECT_EQ(read_ok(R"({"retention_days":30,"save_enabled":false})", read_logs), kLogs);
}

TEST(SettingsRecords, PrettyFormMatchesCompactFormBesidesWhitespace) {
  // The write_ functions put out just the value, so key() has to come first for each. The two
  // records also check that a value is followed by a proper separator.
  const std::string pretty = test::write_in_object(json::Layout::Pretty, [](json::JsonWriter& w) {
    w.key("engine");
    write_engine_config(w, kEngine);
    w.key("dns");
    write_dns_settings(w, kDns);
  });
  EXPECT_EQ(test::strip_layout(pretty), R"({"engine":)" + std::string(kEngineCompact) +
                                            R"(,"dns":)" + std::string(kDnsCompact) + "}");

  EXPECT_EQ(test::write_in_object(json::Layout::Pretty,
                                  [](json::JsonWriter& w) {
                                    w.key("logs");
                                    write_log_settings(w, kLogs);
                                  }),
            "{\n"
            "  \"logs\": {\n"
            "    \"save_enabled\": false,\n"
            "    \"retention_days\": 30\n"
            "  }\n"
            "}");
}

// Covers mixed_port as u16 and retention_days as u32, with the largest value and the first one
// beyond it: 65535 and 65536, 4294967295 and 4294967296.
TEST(SettingsRecords, IntegerWidthsAreEnforced) {
  auto port = [](std::string_view value) { return R"({"mixed_port":)" + std::string(value) + "}"; };
  auto retention = [](std::string_view value) {
    return R"({"retention_days":)" + std::string(value) + "}";
  };
  EXPECT_EQ(read_ok(port("65535"), read_engine).mixed_port, 65535);
  EXPECT_EQ(read_ok(port("0"), read_engine).mixed_port, 0);
  // Zero days is a value of its own and is not taken for an absent key: it reads as 0 and is
  // written as 0, not as the default 7.
  const LogSettings zero_days = read_ok(retention("0"), read_logs);
  EXPECT_EQ(zero_days.retention_days, 0u);
  EXPECT_EQ(serialize_log_settings_compact(zero_days),
            R"({"save_enabled":true,"retention_days":0})");
  EXPECT_EQ(read_ok(retention("4294967295"), read_logs).retention_days, 4294967295u);

  // 7897.0 and 7.897e3 are whole in value but floating point in form, so both are refused, and
  // both are shown as `7897.0`. Null is refused too; to get the default, the key has to be left
  // out.
  expect_errors(
      {
          {port("65536"), "invalid value: integer `65536`, expected u16"},
          {port("-1"), "invalid value: integer `-1`, expected u16"},
          {port("7897.0"), "invalid type: floating point `7897.0`, expected u16"},
          {port("7.897e3"), "invalid type: floating point `7897.0`, expected u16"},
          {port(R"("7897")"), R"(invalid type: string "7897", expected u16)"},
          {port("null"), "invalid type: null, expected u16"},
      },
      read_engine);
  expect_errors(
      {
          {retention("4294967296"), "invalid value: integer `4294967296`, expected u32"},
          {retention("-1"), "invalid value: integer `-1`, expected u32"},
          {retention("2.0"), "invalid type: floating point `2.0`, expected u32"},
          {retention("3e2"), "invalid type: floating point `300.0`, expected u32"},
          {retention(R"("7")"), R"(invalid type: string "7", expected u32)"},
      },
      read_logs);
}

// Matching is by exact text: "singbox" is accepted, while neither "sing-box" nor the enumerator's
// spelling "SingBox" is.
TEST(SettingsRecords, EnumerationTextsAreExact) {
  EXPECT_EQ(read_ok(R"({"engine":"singbox"})", read_engine).engine, EngineKind::SingBox);
  EXPECT_EQ(read_ok(R"({"engine":{"singbox":null}})", read_engine).engine, EngineKind::SingBox);
  EXPECT_EQ(read_ok(R"({"mode":{"custom":null}})", read_dns).mode, DnsMode::Custom);

  expect_errors(
      {
          {R"({"engine":"sing-box"})",
           "unknown variant `sing-box`, expected `mihomo` or `singbox`"},
          {R"({"engine":"SingBox"})", "unknown variant `SingBox`, expected `mihomo` or `singbox`"},
          {R"({"engine":{"singbox":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"engine":0})", "invalid type: integer `0`, expected enum EngineKind"},
      },
      read_engine);
  expect_errors(
      {
          {R"({"mode":"Custom"})", "unknown variant `Custom`, expected `inherit` or `custom`"},
          {R"({"mode":null})", "invalid type: null, expected enum DnsMode"},
      },
      read_dns);

  // The two enumeration readers are also run on a bare string as the whole document, with the same
  // error text as inside a record.
  auto engine_kind = [](json::Value& value) { return deserialize_engine_kind(value); };
  auto dns_mode = [](json::Value& value) { return deserialize_dns_mode(value); };
  EXPECT_EQ(read_ok(R"("mihomo")", engine_kind), EngineKind::Mihomo);
  EXPECT_EQ(read_ok(R"("custom")", dns_mode), DnsMode::Custom);
  EXPECT_EQ(read_error(R"("sing-box")", engine_kind),
            "unknown variant `sing-box`, expected `mihomo` or `singbox`");
}

// Null does not mean "use the default". {} gives allow_lan its default, whereas {"allow_lan":null}
// is an error, and so is a null in place of a whole record. There is no conversion either: 1 is
// not true, and the string "false" is not false.
TEST(SettingsRecords, NullAndWrongTypesAreRefused) {
  expect_errors({{"null", "invalid type: null, expected struct EngineConfig"},
                 {R"({"allow_lan":null})", "invalid type: null, expected a boolean"},
                 {R"({"allow_lan":1})", "invalid type: integer `1`, expected a boolean"},
                 {R"({"channel":null})", "invalid type: null, expected a string"},
                 {R"({"proxy_bypass":null})", "invalid type: null, expected a sequence"},
                 {R"({"proxy_bypass":["a",1]})", "invalid type: integer `1`, expected a string"}},
                read_engine);
  expect_errors({{"null", "invalid type: null, expected struct UiSettings"},
                 {"true", "invalid type: boolean `true`, expected struct UiSettings"},
                 {R"({"theme":null})", "invalid type: null, expected a string"}},
                read_ui);
  expect_errors({{"7", "invalid type: integer `7`, expected struct LogSettings"}}, read_logs);
  expect_errors(
      {{R"("on")", R"(invalid type: string "on", expected struct UpdateSettings)"},
       {R"({"auto_download":"false"})", R"(invalid type: string "false", expected a boolean)"}},
      read_update);
  expect_errors({{"null", "invalid type: null, expected struct DnsSettings"},
                 {R"({"direct_nameservers":"1.1.1.1"})",
                  R"(invalid type: string "1.1.1.1", expected a sequence)"}},
                read_dns);
}

// The second engine case has another key between the two occurrences, so the check must remember
// which keys were seen and not merely compare neighbours. A repeat of a default value counts too:
// mihomo is what engine holds before anything is read.
TEST(SettingsRecords, RepeatedKeysAreRefusedEvenWithEqualValues) {
  expect_errors({{R"({"engine":"mihomo","engine":"mihomo"})", "duplicate field `engine`"},
                 {R"({"proxy_bypass":[],"mixed_port":1,"proxy_bypass":[]})",
                  "duplicate field `proxy_bypass`"}},
                read_engine);
  expect_errors({{R"({"lang":"en","lang":"en"})", "duplicate field `lang`"}}, read_ui);
  expect_errors(
      {{R"({"retention_days":7,"retention_days":7})", "duplicate field `retention_days`"}},
      read_logs);
  expect_errors({{R"({"auto_check":true,"auto_check":false})", "duplicate field `auto_check`"}},
                read_update);
  expect_errors({{R"({"mode":"inherit","mode":"inherit"})", "duplicate field `mode`"}}, read_dns);
}

// trap_nameservers occurs twice, with values of different types, and still passes: the ban on
// repeats covers known keys only. "Mode" differs from "mode" by case, so it is skipped and does
// not overwrite custom.
TEST(SettingsRecords, UnknownKeysAreSkippedAndDroppedOnWrite) {
  const DnsSettings dns =
      read_ok(R"({"mode":"custom","trap_nameservers":["x"],"proxy_nameservers":["p"],)"
              R"("Mode":"inherit","trap_nameservers":{"deep":[null]}})",
              read_dns);
  EXPECT_EQ(dns, (DnsSettings{.mode = DnsMode::Custom,
                              .proxy_nameservers = {"p"},
                              .direct_nameservers = {},
                              .bootstrap_nameservers = {}}));
  EXPECT_EQ(serialize_dns_settings_compact(dns),
            R"({"mode":"custom","proxy_nameservers":["p"],"direct_nameservers":[],)"
            R"("bootstrap_nameservers":[]})");

  EXPECT_EQ(read_ok(R"({"theme":"dark","font":"big"})", read_ui), (UiSettings{.theme = "dark"}));
}

// Errors are reported in the order in which the text is read. In the first case the bad -1 stops
// reading before the second mixed_port is reached. In the second the repeated mode is found by its
// key, before its unknown value "x" or the later null is looked at.
TEST(SettingsRecords, AnEarlierBadValueWinsOverLaterKeys) {
  EXPECT_EQ(read_error(R"({"mixed_port":-1,"mixed_port":-1})", read_engine),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_error(R"({"mode":"custom","mode":"x","proxy_nameservers":null})", read_dns),
            "duplicate field `mode`");
}

// serialize_engine_kind writes the key "engine" along with the value, so it needs an object
// already open and no key() call before it.
TEST(SettingsRecords, EngineKindMemberIsWrittenIntoAnObjectBeingBuilt) {
  json::JsonWriter first(json::Layout::Compact);
  first.begin_object();
  serialize_engine_kind(first, EngineKind::SingBox);
  first.key("after");
  first.boolean(true);
  first.end_object();
  EXPECT_EQ(first.take(), R"({"engine":"singbox","after":true})");

  // Here the member comes second. Together with the first case this checks the comma on both sides
  // of it.
  json::JsonWriter later(json::Layout::Compact);
  later.begin_object();
  later.key("before");
  later.unsigned_integer(1);
  serialize_engine_kind(later, EngineKind::Mihomo);
  later.end_object();
  EXPECT_EQ(later.take(), R"({"before":1,"engine":"mihomo"})");
}

}  // namespace
}  // namespace korvalen::store
