#include "korvalen/text/bilingual.h"

#include <gtest/gtest.h>

#include "korvalen/store/message_language.h"

namespace korvalen::text {
namespace {

class BilingualTest : public ::testing::Test {
 protected:
  // The language is process-wide; leave it as the next test expects to find it.
  void TearDown() override { store::set_message_language(was_english_ ? "en" : "zh"); }

 private:
  bool was_english_ = store::english_messages();
};

constexpr Bilingual kMessage{"{} of {} nodes", "{} / {} 个节点"};

TEST_F(BilingualTest, PicksTheCurrentLanguage) {
  store::set_message_language("en");
  EXPECT_EQ(pick(kMessage), "{} of {} nodes");
  EXPECT_EQ(format(kMessage, {"3", "7"}), "3 of 7 nodes");
  store::set_message_language("zh");
  EXPECT_EQ(pick(kMessage), "{} / {} 个节点");
  EXPECT_EQ(format(kMessage, {"3", "7"}), "3 / 7 个节点");
}

TEST_F(BilingualTest, FormatsPlaceholdersInOrder) {
  EXPECT_EQ(format_text("{} {} {}", {"a"}), "a {} {}");  // extra placeholders stay
  EXPECT_EQ(format_text("{}", {"a", "b"}), "a");         // extra arguments are dropped
  EXPECT_EQ(format_text("{}-{}", {"{}", "x"}), "{}-x");  // arguments are not formatted again
  EXPECT_EQ(format_text("{}{}", {"a", "b"}), "ab");
  EXPECT_EQ(format_text("{{}}", {"a"}), "{a}");
  EXPECT_EQ(format_text("no placeholder", {"a"}), "no placeholder");
  EXPECT_EQ(format_text("{", {"a"}), "{");
  EXPECT_EQ(format_text("", {}), "");
  EXPECT_EQ(format_text("{}", {""}), "");
}

}  // namespace
}  // namespace korvalen::text
