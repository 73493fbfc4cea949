/*
 * Pins down the JSON format of the store: which documents are accepted, what missing keys turn
 * into, the exact error texts and the exact bytes written. Parsing takes two passes, first for the
 * schema version and then for the full record, and many expectations depend on which pass sees a
 * problem first. Golden fixture files fix the written form, so a change in key order, indentation
 * or escaping fails these tests.
 */
#include "korvalen/store/store_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvalen::store {
namespace {

// Binary mode keeps the bytes exact for the golden comparisons. A missing fixture gives an empty
// string, which then shows up as a failed comparison or parse.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KORVALEN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns a string, so it can only record a failure without stopping the test; the empty result
// then makes the caller's comparison fail as well.
std::string serialized(const StoreSchema& store) {
  auto text = serialize_store(store);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// The display text of a failed parse, or "<parsed>".
std::string failure_of(std::string_view document) {
  auto result = parse_store(document);
  return result ? "<parsed>" : result.error().to_string();
}

// The smallest accepted object: profiles and overrides are the two required keys, everything else
// has a default.
constexpr std::string_view kMinimal = R"({"profiles":[],"overrides":[]})";

TEST(StoreSchema, DefaultStoreIsTheGoldenDocument) {
  EXPECT_EQ(serialized(default_store()), read_fixture("default_store.json"));
}

TEST(StoreSchema, MinimalDocumentReadsAsTheDefaultStore) {
  auto store = parse_store(kMinimal);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(*store, default_store());
  EXPECT_EQ(store->schema_version, 2u);
}

TEST(StoreSchema, FullDocumentRoundTripsByteForByte) {
  const std::string golden = read_fixture("full_store.json");
  auto store = parse_store(golden);
  ASSERT_TRUE(store) << store.error().to_string();
  // Equality with the input holds only because the fixture is already in the serializer's layout.
  // Reading accepts other spacing, but writing normalises it.
  EXPECT_EQ(serialized(*store), golden);

  const Profile& first = store->profiles.at(0);
  // Covers multi-byte UTF-8, a quote, a tab and characters outside the basic plane in one string,
  // so that escaping is checked in both directions.
  EXPECT_EQ(first.name, "\xE6\x9C\xBA\xE5\x9C\xBA \"A\"\t/ \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0");
  EXPECT_EQ(first.content, "proxies:\n  - name: a\x1f");
  // The largest 64-bit value cannot be held exactly by a double, so this fails if numbers ever
  // pass through floating point.
  EXPECT_EQ(first.traffic->total, UINT64_MAX);
  EXPECT_EQ(store->engine.engine, EngineKind::SingBox);
  // An empty channel that is present in the document stays empty and is not replaced by the
  // default.
  EXPECT_EQ(store->engine.channel, "");
  EXPECT_EQ(store->active_profile, "p1");
  EXPECT_EQ(store->rule_sets.at(0).behavior, RuleSetBehavior::Classical);
  EXPECT_EQ(store->dns.mode, DnsMode::Custom);
}

TEST(StoreSchema, WritingIsDeterministic) {
  auto store = parse_store(read_fixture("full_store.json"));
  ASSERT_TRUE(store);
  const std::string once = serialized(*store);
  EXPECT_EQ(serialized(*store), once);
  auto again = parse_store(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialized(*again), once);
}

// Versions 0 and 1 and a missing version need no separate conversion; all three come out equal to
// the default store.
TEST(StoreSchema, OlderVersionsReadByTheCurrentRules) {
  for (std::string_view document : std::vector<std::string_view>{
           R"({"schema_version":1,"profiles":[],"overrides":[]})",
           R"({"schema_version":0,"profiles":[],"overrides":[]})", kMinimal}) {
    auto store = parse_store(document);
    ASSERT_TRUE(store) << document;
    EXPECT_EQ(*store, default_store()) << document;
  }
}

// These documents also lack required keys or hold values of the wrong type, yet the version is
// what gets reported. A user with a file from a newer release thus sees the real cause and not a
// confusing field error.
TEST(StoreSchema, NewerSchemaIsRefusedBeforeAnythingElseIsRead) {
  for (std::string_view document : std::vector<std::string_view>{
           R"({"schema_version":3})", R"({"profiles":null,"schema_version":3,"ui":7})",
           R"({"schema_version":3,"x":[{"deep":[1,2,{}]}]})"}) {
    auto result = parse_store(document);
    ASSERT_FALSE(result) << document;
    ASSERT_EQ(result.error().kind(), CoreError::Kind::SchemaTooNew) << document;
    // The found version comes first and the supported one second.
    EXPECT_EQ(*result.error().schema_versions(), (CoreError::SchemaVersions{3, 2}));
  }
  EXPECT_EQ(failure_of(R"({"schema_version":3})"), "store schema 3 is newer than supported 2");
  // This is the largest 32-bit value and still counts as a version. One more is a JSON error, as
  // the refusal cases show.
  EXPECT_EQ(failure_of(R"({"schema_version":4294967295})"),
            "store schema 4294967295 is newer than supported 2");
}

// Errors that name struct Version come from the first pass, those that name struct StoreSchema
// from the second. The first pass reads to the end of the object before judging the version, so a
// truncated or duplicated version 3 is a JSON error and not a schema error. Given [2,[],[]], it
// takes one element and stops at column 4.
TEST(StoreSchema, RefusalsAreJsonErrors) {
  struct Case {
    std::string document;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "json: missing field `profiles` at line 1 column 2"},
      {R"({"profiles":[]})", "json: missing field `overrides` at line 1 column 15"},
      {R"({"schema_version":3)", "json: EOF while parsing an object at line 1 column 19"},
      {R"({"schema_version":3,"schema_version":3})",
       "json: duplicate field `schema_version` at line 1 column 36"},
      {R"({"schema_version":2.0})",
       "json: invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version":"2"})",
       "json: invalid type: string \"2\", expected u32 at line 1 column 21"},
      {R"({"schema_version":-1})",
       "json: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":null})", "json: invalid type: null, expected u32 at line 1 column 22"},
      {R"({"schema_version":4294967296})",
       "json: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"profiles":[],"overrides":[],"ui":{},"ui":{}})",
       "json: duplicate field `ui` at line 1 column 42"},
      {R"({"profiles":[],"overrides":[],"ui":null})",
       "json: invalid type: null, expected struct UiSettings at line 1 column 39"},
      {R"({"profiles":null,"overrides":[]})",
       "json: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"profiles":[],"overrides":[],"engine":{"engine":"sing-box"}})",
       "json: unknown variant `sing-box`, expected `mihomo` or `singbox` at line 1 column 59"},
      {"\xEF\xBB\xBF{\"profiles\":[],\"overrides\":[]}", "json: expected value at line 1 column 1"},
      {"", "json: EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "json: EOF while parsing a value at line 2 column 1"},
      {std::string(kMinimal) + " x", "json: trailing characters at line 1 column 32"},
      {"5", "json: invalid type: integer `5`, expected struct Version at line 1 column 1"},
      {"null", "json: invalid type: null, expected struct Version at line 1 column 4"},
      {"[]",
       "json: invalid length 0, expected struct StoreSchema with 13 elements at line 1 column 2"},
      {"[2,[],[]]", "json: trailing characters at line 1 column 4"},
      {R"({"profiles":[],"overrides":[],"x":[1,]})", "json: trailing comma at line 1 column 38"},
  };
  for (const Case& c : cases) {
    auto result = parse_store(c.document);
    ASSERT_FALSE(result) << c.document;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Json) << c.document;
    EXPECT_EQ(result.error().to_string(), c.error) << c.document;
  }
}

TEST(StoreSchema, AcceptsSurroundingWhiteSpace) {
  EXPECT_EQ(failure_of(" \r\n\t" + std::string(kMinimal) + "\n\r\t "), "<parsed>");
}

// Unknown keys may repeat and may hold any valid JSON, and matching is case-sensitive, so Profiles
// is just another unknown key. Their syntax is still checked: a trailing comma inside one is
// refused above.
TEST(StoreSchema, UnknownKeysAreSkippedAndDropped) {
  auto store = parse_store(
      R"({"x":{"deep":[1,{"y":null}]},"profiles":[],"x":2,"overrides":[],"Profiles":7})");
  ASSERT_TRUE(store) << store.error().to_string();
  // Skipped keys are not kept, so loading and saving a document removes them.
  EXPECT_EQ(serialized(*store), read_fixture("default_store.json"));
}

// Absent and null both mean that no profile is active, while an empty string is kept as a value of
// its own. Code that tests only for presence will treat it as a selected profile.
TEST(StoreSchema, ActiveProfileAbsentNullOrEmpty) {
  auto missing = parse_store(kMinimal);
  auto null = parse_store(R"({"profiles":[],"overrides":[],"active_profile":null})");
  auto empty = parse_store(R"({"profiles":[],"overrides":[],"active_profile":""})");
  ASSERT_TRUE(missing && null && empty);
  EXPECT_EQ(missing->active_profile, std::nullopt);
  EXPECT_EQ(null->active_profile, std::nullopt);
  EXPECT_EQ(empty->active_profile, std::optional<std::string>(""));
}

TEST(StoreSchema, MissingRecordKeysTakeWholeRecordDefaults) {
  auto absent = parse_store(kMinimal);
  // An empty record is not the same as a missing one. Without the engine key the channel is
  // stable, but with an empty engine object the channel takes its own default, the empty string.
  // The empty array is read as a record with no elements given, so all its fields take their
  // defaults.
  auto empty = parse_store(R"({"profiles":[],"overrides":[],"engine":{},"logs":[]})");
  ASSERT_TRUE(absent && empty);
  EXPECT_EQ(absent->engine.channel, "stable");
  EXPECT_EQ(empty->engine.channel, "");
  EXPECT_EQ(empty->logs, LogSettings{});
}

// Missing keys can only be reported once the closing brace is reached, as in the empty object that
// fails at column 2.
TEST(StoreSchema, ErrorsComeInDocumentOrder) {
  // A bad value before the end of the object wins over the missing keys.
  EXPECT_EQ(failure_of(R"({"ui":{"lang":5}})"),
            "json: invalid type: integer `5`, expected a string at line 1 column 15");
}

}  // namespace
}  // namespace korvalen::store
