/*
 * Pins the text forms of store errors and the rule that selects the message language. Error cases
 * are built through the factory functions and compared as display text, debug text and bare cause.
 * The language cases write a setting that the query and the message chooser then read back, so it
 * outlives each call and has to be put back at the end.
 */
#include "korvalen/store/core_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "korvalen/store/message_language.h"

namespace korvalen::store {
namespace {

TEST(CoreError, DisplayForms) {
  struct Case {
    CoreError error;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {CoreError::io(platform::IoError::not_found("Snapshot not found")), "io: Snapshot not found",
       "Io(\"Snapshot not found\")"},
      {CoreError::io(platform::IoError::from_errno(ENOENT)),
       "io: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {CoreError::json({"trailing characters", {3, 9}}),
       "json: trailing characters at line 3 column 9",
       "Json(\"trailing characters at line 3 column 9\")"},
      {CoreError::json({"recursion limit exceeded", {}}), "json: recursion limit exceeded",
       "Json(\"recursion limit exceeded\")"},
      {CoreError::yaml("bad indentation"), "yaml: bad indentation", "Yaml(\"bad indentation\")"},
      {CoreError::network("timed out"), "network: timed out", "Network(\"timed out\")"},
      {CoreError::profile_not_found("abc"), "profile abc not found", "ProfileNotFound(\"abc\")"},
      {CoreError::schema_too_new(3, 2), "store schema 3 is newer than supported 2",
       "SchemaTooNew { found: 3, supported: 2 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// The cause is the wrapped error's own text without the "io: " prefix; errors that wrap nothing
// give an empty string, even when they carry text such as "x".
TEST(CoreError, CauseOnlyForWrappedErrors) {
  EXPECT_EQ(CoreError::io(platform::IoError::invalid_input("expected a directory")).cause_string(),
            "expected a directory");
  EXPECT_EQ(CoreError::network("x").cause_string(), "");
  EXPECT_EQ(CoreError::schema_too_new(3, 2).cause_string(), "");
}

TEST(MessageLanguage, EnglishOnlyForEnAndItsRegions) {
  struct Case {
    const char* lang;
    bool english;
  };
  // Surrounding blanks and letter case don't count, and after "en" only the end, "-" or "_" may
  // follow: "en-" is English, "eng" is not.
  const std::vector<Case> cases = {
      {"en", true},       {"EN", true},     {" en-US \t", true}, {"en_gb", true},
      {"EN-us", true},    {"", false},      {"e", false},        {"eng", false},
      {"english", false}, {"zh-CN", false}, {"fr", false},       {"en-", true},
  };
  for (const Case& c : cases) {
    set_message_language(c.lang);
    EXPECT_EQ(english_messages(), c.english) << c.lang;
    EXPECT_EQ(choose_message("yes", "是"), c.english ? "yes" : "是") << c.lang;
  }
  // The last case leaves its own tag set, so later tests in this process start from plain "en".
  set_message_language("en");
}

}  // namespace
}  // namespace korvalen::store
