/*
 * Checks how profile and override records travel between JSON text and structs, in both
 * directions. Texts are derived from one valid record per type, parsed with repeated keys kept,
 * and passed to a small reader function; the result is compared as a struct, as an error message,
 * or as the text written back. The writer is checked against exact strings, because key order and
 * the choice between leaving a key out and writing null are part of the format. The last tests
 * cover whole lists and string escaping.
 */
#include "korvalen/store/profile_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_util.h"

namespace korvalen::store {
namespace {

using test::expect_errors;
using test::ObjectText;
using test::read_error;
using test::read_ok;

// The helpers call a reader with the JSON value alone, so this wrapper fixes the one-argument
// call; passing the function itself would not carry a default argument along.
Result<Profile, json::JsonError> read_profile(json::Value& value) {
  return deserialize_profile(value);
}

// Reads the same record with the other source setting, which changes the message for an array that
// is too long.
Result<Profile, json::JsonError> read_profile_argument(json::Value& value) {
  return deserialize_profile(value, json::Source::Argument);
}

Result<OverrideDef, json::JsonError> read_override(json::Value& value) {
  return deserialize_override(value);
}

Result<std::vector<Profile>, json::JsonError> read_profiles(json::Value& value) {
  return deserialize_profiles(value);
}

// Holds just the three keys a profile can't be read without. Values are JSON text, so a string
// carries its own quotes inside the raw literal.
const ObjectText kMinimalProfile{{"id", R"("p1")"}, {"name", R"("Home")"}, {"kind", R"("local")"}};

// All five members are required; `last_error` is the one override key that may be missing, so
// tests add it where they need it.
const ObjectText kOverride{{"id", R"("o1")"},
                           {"name", R"("Rules")"},
                           {"kind", R"("merge")"},
                           {"enabled", "true"},
                           {"content", R"("rules: []")"}};

// A profile with every optional value present and no field at its default.
Profile full_profile() {
  // Neighbouring numbers differ on purpose in effect: traffic counts 1 to 4, and `at` is one
  // second past `last_updated`, so two swapped fields show up in a comparison.
  return Profile{
      .id = "a1",
      .name = "Sub",
      .kind = ProfileKind::Remote,
      .url = "https://sub.example/s?t=1",
      .content = "proxies: []",
      .update_interval_min = 60,
      .override_ids = {"o1", "o2"},
      .last_updated = 1700000000,
      .traffic = TrafficInfo{.upload = 1, .download = 2, .total = 3, .expire = 4},
      .last_update = UpdateOutcome{.ok = true,
                                   .changes = NodeChanges{.added = 1, .removed = 0, .changed = 2},
                                   .detail = std::nullopt,
                                   .at = 1700000001},
  };
}

// The adjacent literals join into one line. `last_update` has no `detail` key here because the
// outcome holds none, while a zero count such as `removed` is still written.
constexpr std::string_view kFullProfileCompact =
    R"({"id":"a1","name":"Sub","kind":"remote","url":"https://sub.example/s?t=1",)"
    R"("content":"proxies: []","update_interval_min":60,"override_ids":["o1","o2"],)"
    R"("last_updated":1700000000,"traffic":{"upload":1,"download":2,"total":3,"expire":4},)"
    R"("last_update":{"ok":true,"changes":{"added":1,"removed":0,"changed":2},"at":1700000001}})";

// Absent `url`, `traffic` and `last_update` leave no key behind, but an absent `last_updated` is
// written as null. Changing either habit changes the stored format.
constexpr std::string_view kMinimalProfileCompact =
    R"({"id":"p1","name":"Home","kind":"local","content":"","update_interval_min":0,)"
    R"("override_ids":[],"last_updated":null})";

TEST(ProfileRecord, MinimalObjectTakesDefaultsAndGainsOnlyTheAlwaysWrittenKeys) {
  const Profile profile = read_ok(kMinimalProfile.text(), read_profile);

  EXPECT_EQ(profile.id, "p1");
  EXPECT_EQ(profile.name, "Home");
  EXPECT_EQ(profile.kind, ProfileKind::Local);
  EXPECT_EQ(profile.url, std::nullopt);
  EXPECT_EQ(profile.content, "");
  EXPECT_EQ(profile.update_interval_min, 0u);
  EXPECT_TRUE(profile.override_ids.empty());
  EXPECT_EQ(profile.last_updated, std::nullopt);
  EXPECT_EQ(profile.traffic, std::nullopt);
  EXPECT_EQ(profile.last_update, std::nullopt);

  // The input had three keys and the output has seven: `content`, `update_interval_min`,
  // `override_ids` and `last_updated` are written even at their defaults.
  EXPECT_EQ(serialize_profile_compact(profile), kMinimalProfileCompact);
}

TEST(ProfileRecord, FullRecordIsWrittenWithKeysInFieldOrderAndReadsBack) {
  const Profile profile = full_profile();
  const std::string text = serialize_profile_compact(profile);

  // The exact text is compared before the round trip, since a writer and a reader that share the
  // same wrong key name would still agree with each other.
  EXPECT_EQ(text, kFullProfileCompact);
  EXPECT_EQ(read_ok(text, read_profile), profile);
}

TEST(ProfileRecord, FailedUpdateOutcomeKeepsDetailAndLeavesOutChanges) {
  Profile profile = read_ok(kMinimalProfile.text(), read_profile);
  profile.last_update =
      UpdateOutcome{.ok = false, .changes = std::nullopt, .detail = "timed out", .at = 5};

  const std::string text = serialize_profile_compact(profile);
  // The searched piece runs from the key to the closing brace, so a stray `"changes":null` inside
  // the outcome would break the match.
  EXPECT_NE(text.find(R"("last_update":{"ok":false,"detail":"timed out","at":5})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text, read_profile), profile);
}

// Null equals a missing key only for optional values; `name`, `content` and `override_ids` refuse
// it, as the error cases further down show.
TEST(ProfileRecord, NullOptionalValuesReadAsAbsent) {
  const std::string text = kMinimalProfile.with("url", "null")
                               .with("last_updated", "null")
                               .with("traffic", "null")
                               .with("last_update", "null")
                               .text();
  const Profile profile = read_ok(text, read_profile);

  EXPECT_EQ(profile, read_ok(kMinimalProfile.text(), read_profile));
  // last_updated alone is written back as null; the others disappear.
  EXPECT_EQ(serialize_profile_compact(profile), kMinimalProfileCompact);
}

// `expire` is missing from the input and reads as 0, a plain number rather than an absent value,
// so it is written back. `changes` given as null is absent and disappears on write.
TEST(ProfileRecord, NestedRecordsTakeTheirOwnDefaultsAndOptionalValues) {
  const Profile profile =
      read_ok(kMinimalProfile.with("traffic", R"({"upload":1,"download":2,"total":3})")
                  .with("last_update", R"({"ok":true,"changes":null,"at":9})")
                  .text(),
              read_profile);

  ASSERT_TRUE(profile.traffic.has_value());
  EXPECT_EQ(*profile.traffic, (TrafficInfo{.upload = 1, .download = 2, .total = 3, .expire = 0}));
  ASSERT_TRUE(profile.last_update.has_value());
  EXPECT_EQ(*profile.last_update,
            (UpdateOutcome{.ok = true, .changes = std::nullopt, .detail = std::nullopt, .at = 9}));

  const std::string text = serialize_profile_compact(profile);
  EXPECT_NE(text.find(R"("traffic":{"upload":1,"download":2,"total":3,"expire":0})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("last_update":{"ok":true,"at":9})"), std::string::npos) << text;
}

TEST(ProfileRecord, UnknownKeysAreSkippedWhateverTheirValueAndDroppedOnWrite) {
  // The second `extra` is no duplicate error, because repeats are refused only for known fields.
  // `Id` counts as unknown too, since keys match by exact case, so the real `id` keeps its value.
  const std::string text = kMinimalProfile.plus("extra", R"({"a":[1,{"b":null}],"c":"d"})")
                               .plus("extra", "[true]")
                               .plus("Id", R"("not the id")")
                               .text();
  const Profile profile = read_ok(text, read_profile);

  EXPECT_EQ(profile.id, "p1");
  EXPECT_EQ(serialize_profile_compact(profile), kMinimalProfileCompact);
}

TEST(ProfileRecord, KeysMatchAfterTheirEscapesAreDecoded) {
  const Profile profile = read_ok(R"({"i\u0064":"p1","name":"Home","kind":"local"})", read_profile);
  EXPECT_EQ(profile.id, "p1");
}

// With several keys missing, the first in record order is named: without `id` and `kind` the
// message says `id`. A repeated key fails even when both values are the same or null. An array
// given for `traffic` is taken as the array form, so `[]` fails by its length and not by its type.
TEST(ProfileRecord, ReadErrorsNameWhatFailed) {
  expect_errors(
      {
          {"{}", "missing field `id`"},
          {kMinimalProfile.without("name").text(), "missing field `name`"},
          {kMinimalProfile.without("kind").text(), "missing field `kind`"},
          {kMinimalProfile.without("id").without("kind").text(), "missing field `id`"},
          {kMinimalProfile.plus("id", R"("p1")").text(), "duplicate field `id`"},
          {kMinimalProfile.plus("last_updated", "null").plus("last_updated", "null").text(),
           "duplicate field `last_updated`"},
          {kMinimalProfile.with("kind", R"("Local")").text(),
           "unknown variant `Local`, expected `remote` or `local`"},
          {kMinimalProfile.with("kind", R"("REMOTE")").text(),
           "unknown variant `REMOTE`, expected `remote` or `local`"},
          {kMinimalProfile.with("kind", R"({"local":1})").text(),
           "invalid type: integer `1`, expected unit"},
          {kMinimalProfile.with("kind", "null").text(),
           "invalid type: null, expected enum ProfileKind"},
          {kMinimalProfile.with("name", "null").text(), "invalid type: null, expected a string"},
          {kMinimalProfile.with("content", "null").text(), "invalid type: null, expected a string"},
          {kMinimalProfile.with("override_ids", "null").text(),
           "invalid type: null, expected a sequence"},
          {kMinimalProfile.with("override_ids", R"(["o1",2])").text(),
           "invalid type: integer `2`, expected a string"},
          {kMinimalProfile.with("url", "7").text(), "invalid type: integer `7`, expected a string"},
          {kMinimalProfile.with("traffic", R"({"upload":1,"download":2})").text(),
           "missing field `total`"},
          {kMinimalProfile.with("last_update", R"({"ok":false,"detail":"x"})").text(),
           "missing field `at`"},
          {kMinimalProfile.with("last_update", R"({"ok":true,"changes":{"added":1},"at":1})")
               .text(),
           "missing field `removed`"},
          {"null", "invalid type: null, expected struct Profile"},
          {R"("p1")", R"(invalid type: string "p1", expected struct Profile)"},
          {kMinimalProfile.with("traffic", "[]").text(),
           "invalid length 0, expected struct TrafficInfo with 4 elements"},
      },
      read_profile);
}

TEST(ProfileRecord, IntegerWidthsAreEnforced) {
  // The value goes in as raw text, which lets a case hold numbers that fit no 64-bit integer, or a
  // quoted string in place of a number.
  auto interval = [](std::string value) {
    return kMinimalProfile.with("update_interval_min", std::move(value)).text();
  };
  auto last_updated = [](std::string value) {
    return kMinimalProfile.with("last_updated", std::move(value)).text();
  };
  // The largest 32-bit value, 4294967295, must read unchanged; one more is refused below instead
  // of wrapping round to 0.
  EXPECT_EQ(read_ok(interval("4294967295"), read_profile).update_interval_min, 4294967295u);
  EXPECT_EQ(read_ok(last_updated("18446744073709551615"), read_profile).last_updated,
            18446744073709551615u);
  // A timestamp of 0 is a present value and must not be confused with null, which reads as no
  // value.
  EXPECT_EQ(read_ok(last_updated("0"), read_profile).last_updated, 0u);

  // An integer outside the range is an "invalid value", while a number written with a fraction or
  // exponent is an "invalid type" even if it is whole: `3e2` is reported as `300.0` and not
  // accepted as 300.
  expect_errors(
      {
          {interval("4294967296"), "invalid value: integer `4294967296`, expected u32"},
          {interval("-1"), "invalid value: integer `-1`, expected u32"},
          {interval("2.0"), "invalid type: floating point `2.0`, expected u32"},
          {interval("3e2"), "invalid type: floating point `300.0`, expected u32"},
          {interval(R"("5")"), R"(invalid type: string "5", expected u32)"},
          {last_updated("-1"), "invalid value: integer `-1`, expected u64"},
          {kMinimalProfile.with("traffic", R"({"upload":-1,"download":0,"total":0})").text(),
           "invalid value: integer `-1`, expected u64"},
      },
      read_profile);

  // One past the 64-bit range no longer is an integer for the parser; how the number is shown
  // is the parser's business, that it is refused as a u64 is ours.
  const std::string too_large = read_error(last_updated("18446744073709551616"), read_profile);
  EXPECT_TRUE(too_large.starts_with("invalid type: floating point")) << too_large;
  EXPECT_TRUE(too_large.ends_with(", expected u64")) << too_large;
}

// Members are read in text order and missing keys are looked for only when the object ends.
// `{"update_interval_min":-1}` lacks three required keys, yet the bad number is reported. A nested
// record ends before its parent, so the missing `download` comes ahead of the missing `id`.
TEST(ProfileRecord, AnEarlierBadValueOrRepeatedKeyWinsOverAMissingKey) {
  expect_errors(
      {
          {R"({"update_interval_min":-1})", "invalid value: integer `-1`, expected u32"},
          {R"({"name":"a","name":"a"})", "duplicate field `name`"},
          {R"({"id":"p","kind":"Remote"})",
           "unknown variant `Remote`, expected `remote` or `local`"},
          {R"({"traffic":{"upload":1}})", "missing field `download`"},
      },
      read_profile);
}

TEST(ProfileRecord, ErrorCarriesThePositionWhereReadingStopped) {
  // This goes through `read_text` because `read_error` drops the position. A text that reads gives
  // "(read)", so the error is never taken from a successful result.
  auto position_text = [](std::string_view text) {
    auto result = test::read_text(text, read_profile);
    return result ? std::string("(read)") : result.error().to_string();
  };
  // Lines and columns count from 1. A missing key is placed at the closing brace, column 2 of
  // `{}`.
  EXPECT_EQ(position_text("{}"), "missing field `id` at line 1 column 2");
  // In the third line two spaces, the quoted key, the colon and a space fill columns 1 to 10, so
  // null covers 11 to 14 and the error points at its last letter.
  EXPECT_EQ(position_text("{\n  \"id\": \"p\",\n  \"name\": null\n}"),
            "invalid type: null, expected a string at line 3 column 14");
}

// The member's key picks the kind and its value has to be null; a 1 in that place fails with
// "expected unit". The key is matched by exact case, just like the plain string.
TEST(ProfileRecord, KindReadsFromTheOneMemberObjectForm) {
  EXPECT_EQ(read_ok(kMinimalProfile.with("kind", R"({"remote":null})").text(), read_profile).kind,
            ProfileKind::Remote);
  EXPECT_EQ(read_error(kMinimalProfile.with("kind", R"({"Remote":null})").text(), read_profile),
            "unknown variant `Remote`, expected `remote` or `local`");
}

// Elements are matched to fields by position, in the order the writer uses for its keys. Fields
// left off the end take the defaults of missing keys, but a field in the middle can't be skipped.
TEST(ProfileRecord, ArrayFormMayBeCutAfterTheLastRequiredField) {
  const Profile short_form = read_ok(R"(["p1","Home","local"])", read_profile);
  EXPECT_EQ(short_form, read_ok(kMinimalProfile.text(), read_profile));

  // The null fills the place of `url`, so that "body" lands on `content`, the fifth field.
  const Profile cut_after_content = read_ok(R"(["p1","Home","remote",null,"body"])", read_profile);
  EXPECT_EQ(cut_after_content.content, "body");
  EXPECT_EQ(cut_after_content.update_interval_min, 0u);

  // The nested records use the array form as well: `[1,2,3,4]` is the traffic, and the null in the
  // last element stands for the absent `detail`.
  const std::string full_array =
      R"(["a1","Sub","remote","https://sub.example/s?t=1","proxies: []",60,["o1","o2"],)"
      R"(1700000000,[1,2,3,4],[true,[1,0,2],null,1700000001]])";
  EXPECT_EQ(read_ok(full_array, read_profile), full_profile());

  // Cutting the final bracket and adding `,0]` gives ten valid elements and one too many, so only
  // the length can be at fault.
  const std::string eleven = full_array.substr(0, full_array.size() - 1) + ",0]";
  // The same text fails under both sources, but only the argument source counts the elements and
  // reports 11.
  EXPECT_EQ(read_error(eleven, read_profile), "trailing characters");
  EXPECT_EQ(read_error(eleven, read_profile_argument),
            "invalid length 11, expected fewer elements in array");
  // Two elements stop short of `kind`, the last required field. The message names the full record
  // size, 10, not the least number accepted.
  EXPECT_EQ(read_error(R"(["p1","Home"])", read_profile),
            "invalid length 2, expected struct Profile with 10 elements");
}

// No partial list comes back: one null after a good record fails the read. Two records with the
// same id are accepted, so the reader does not enforce unique ids.
TEST(ProfileRecord, AFailingElementFailsTheWholeList) {
  const std::string good = kMinimalProfile.text();
  EXPECT_EQ(read_ok("[" + good + "," + good + "]", read_profiles).size(), 2u);
  EXPECT_EQ(read_error("[" + good + ",null]", read_profiles),
            "invalid type: null, expected struct Profile");
  EXPECT_EQ(read_error("{}", read_profiles), "invalid type: map, expected a sequence");
}

// `enabled` has to be given, and the string "true" is not taken as a boolean. The array form needs
// the first five elements; four fail, and the message counts all 6 fields.
TEST(OverrideRecord, RequiredKeysHaveNoDefaults) {
  expect_errors(
      {
          {kOverride.without("id").text(), "missing field `id`"},
          {kOverride.without("name").text(), "missing field `name`"},
          {kOverride.without("kind").text(), "missing field `kind`"},
          {kOverride.without("enabled").text(), "missing field `enabled`"},
          {kOverride.without("content").text(), "missing field `content`"},
          {kOverride.without("enabled").without("content").text(), "missing field `enabled`"},
          {kOverride.with("enabled", R"("true")").text(),
           R"(invalid type: string "true", expected a boolean)"},
          {kOverride.with("kind", R"("Script")").text(),
           "unknown variant `Script`, expected `merge` or `script`"},
          {kOverride.plus("enabled", "true").text(), "duplicate field `enabled`"},
          {kOverride.plus("last_error", "null").plus("last_error", R"("x")").text(),
           "duplicate field `last_error`"},
          {R"(["o1","Rules","merge",true])",
           "invalid length 4, expected struct OverrideDef with 6 elements"},
      },
      read_override);
}

// A null `last_error` reads like a missing one and is not written back, unlike a profile's
// `last_updated`.
TEST(OverrideRecord, LastErrorIsWrittenOnlyWhenPresent) {
  const OverrideDef plain = read_ok(kOverride.with("last_error", "null").text(), read_override);
  EXPECT_EQ(plain, read_ok(kOverride.text(), read_override));
  EXPECT_EQ(serialize_override_compact(plain),
            R"({"id":"o1","name":"Rules","kind":"merge","enabled":true,"content":"rules: []"})");

  const OverrideDef failed{.id = "o2",
                           .name = "Fix",
                           .kind = OverrideKind::Script,
                           .enabled = false,
                           .content = "main()",
                           .last_error = "boom"};
  const std::string text = serialize_override_compact(failed);
  // The `j` delimiter is needed because `main()"` contains a bracket followed by a quote, which
  // would end a plain raw literal early.
  EXPECT_EQ(text, R"j({"id":"o2","name":"Fix","kind":"script","enabled":false,"content":"main()",)j"
                  R"("last_error":"boom"})");
  EXPECT_EQ(read_ok(text, read_override), failed);
  // The array form and the one-member object form of the kind work together in one record.
  EXPECT_EQ(read_ok(R"j(["o2","Fix",{"script":null},false,"main()","boom"])j", read_override),
            failed);
}

TEST(ProfileRecord, ListsAreWrittenInTheStoreLayout) {
  const Profile minimal = read_ok(kMinimalProfile.text(), read_profile);
  // Each list function writes its own key as well as the array, so it must be called while an
  // object is open; the helper opens and closes that object.
  const std::string pretty = test::write_in_object(json::Layout::Pretty, [&](json::JsonWriter& w) {
    serialize_profiles(w, {minimal});
    serialize_overrides(w, {});
  });
  // Pretty layout indents by two spaces per level and puts a space after the colon, while empty
  // arrays stay on one line as `[]`, both inside a record and as a whole list.
  EXPECT_EQ(pretty,
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"name\": \"Home\",\n"
            "      \"kind\": \"local\",\n"
            "      \"content\": \"\",\n"
            "      \"update_interval_min\": 0,\n"
            "      \"override_ids\": [],\n"
            "      \"last_updated\": null\n"
            "    }\n"
            "  ],\n"
            "  \"overrides\": []\n"
            "}");
}

TEST(ProfileRecord, StoreAndCompactFormsCarryTheSameKeysInTheSameOrder) {
  const std::vector<Profile> profiles = {full_profile(),
                                         read_ok(kMinimalProfile.text(), read_profile)};
  // The second override holds spaces, a line break and brackets inside its strings. These must
  // survive the removal of layout below, which may drop blanks only between tokens. It also leaves
  // `enabled` at the struct's own default.
  const std::vector<OverrideDef> overrides = {read_ok(kOverride.text(), read_override),
                                              OverrideDef{.id = "o2",
                                                          .name = "With space",
                                                          .kind = OverrideKind::Script,
                                                          .content = "a: 1\nb: [x, y]",
                                                          .last_error = "line 1: bad"}};

  const std::string pretty = test::write_in_object(json::Layout::Pretty, [&](json::JsonWriter& w) {
    serialize_profiles(w, profiles);
    serialize_overrides(w, overrides);
  });
  // With the layout removed, the store text must equal the two compact lists joined under their
  // keys, so a field added to only one of the two forms fails here.
  EXPECT_EQ(test::strip_layout(pretty), R"({"profiles":)" + serialize_profiles_compact(profiles) +
                                            R"(,"overrides":)" +
                                            serialize_overrides_compact(overrides) + "}");
  EXPECT_EQ(serialize_profiles_compact({}), "[]");
  // Lists add only brackets and commas around the single-record texts, in the order of the vector.
  EXPECT_EQ(serialize_profiles_compact(profiles), "[" + std::string(kFullProfileCompact) + "," +
                                                      std::string(kMinimalProfileCompact) + "]");

  // The store form reads back to the same lists.
  auto document = test::parse_keeping_duplicates(pretty);
  // These checks stop the test on failure, because the following lines dereference the result.
  ASSERT_TRUE(document) << document.error().to_string();
  const auto read_back_profiles = deserialize_profiles(*document->find("profiles"));
  ASSERT_TRUE(read_back_profiles) << read_back_profiles.error().to_string();
  EXPECT_EQ(*read_back_profiles, profiles);
  const auto read_back_overrides = deserialize_overrides(*document->find("overrides"));
  ASSERT_TRUE(read_back_overrides) << read_back_overrides.error().to_string();
  EXPECT_EQ(*read_back_overrides, overrides);
}

TEST(ProfileRecord, TextIsEscapedOnlyWhereJsonRequiresIt) {
  Profile profile = read_ok(kMinimalProfile.text(), read_profile);
  // Each hex escape is followed by a character that is no hex digit, or ends the literal; a digit
  // or a letter from a to f there would be taken into the escape.
  profile.name = std::string("tab\there\x1f / \xc3\xa9 \x7f \"q\" \\ \b\f\n\r\x01");

  const std::string text = serialize_profile_compact(profile);
  EXPECT_NE(text.find(R"("name":"tab\there\u001f / é )"
                      "\x7f"
                      R"( \"q\" \\ \b\f\n\r\u0001")"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text, read_profile), profile);
}

}  // namespace
}  // namespace korvalen::store
