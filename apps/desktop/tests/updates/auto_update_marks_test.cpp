// The failure marks of automatic updates: the back-off table, counting, clearing.

#include "updates/auto_update_marks.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalen::desktop {
namespace {

// The marks are shared by the whole process, so they are cleared on both sides of a test: none
// come in from earlier tests and none are left for later ones.
class AutoUpdateMarksTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_all_auto_update_marks(); }
  void TearDown() override { clear_all_auto_update_marks(); }
};

// The delay starts at 900 seconds and doubles with each failure. The sixth would be 28800 and is
// capped at 21600, and the cap must hold for the largest count without overflow.
TEST_F(AutoUpdateMarksTest, RetriesBackOffFromFifteenMinutesToSixHours) {
  const std::uint32_t failures[] = {1, 2, 3, 4, 5, 6, 7, 17, 40,
                                    std::numeric_limits<std::uint32_t>::max()};
  const std::uint64_t delays[] = {900, 1800, 3600, 7200, 14400, 21600, 21600, 21600, 21600, 21600};
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    EXPECT_EQ(auto_update_backoff_secs(failures[i]), delays[i]) << failures[i] << " failures";
  }
}

TEST_F(AutoUpdateMarksTest, EachFailureCountsAndMovesTheRetryFromItsOwnTime) {
  EXPECT_EQ(record_auto_update_failure("p1", 1000), (AutoUpdateMark{1, 1900}));
  EXPECT_EQ(record_auto_update_failure("p1", 2000), (AutoUpdateMark{2, 3800}));
  EXPECT_EQ(record_auto_update_failure("p1", 5000), (AutoUpdateMark{3, 8600}))
      << "three in a row: the third failure's time plus an hour";
  // A failure counts even before its retry time: 3 + 20 gives 23, and 10000 + 21600 gives 31600.
  for (int i = 0; i < 20; ++i) record_auto_update_failure("p1", 10'000);
  EXPECT_EQ(find_auto_update_mark("p1"), (AutoUpdateMark{23, 31'600}));
  // Adding 900 here would wrap to a small number and make the retry due at once.
  EXPECT_EQ(record_auto_update_failure(rule_set_mark_key("r1"),
                                       std::numeric_limits<std::uint64_t>::max() - 5)
                .retry_at,
            std::numeric_limits<std::uint64_t>::max())
      << "the retry time saturates";
}

TEST_F(AutoUpdateMarksTest, ClearingRemovesOneKeyOrAll) {
  record_auto_update_failure("p1", 0);
  record_auto_update_failure(rule_set_mark_key("r1"), 0);
  clear_auto_update_mark("unknown");
  EXPECT_EQ(copy_auto_update_marks().size(), 2u);
  clear_auto_update_mark("p1");
  EXPECT_FALSE(find_auto_update_mark("p1"));
  // The prefix keeps a rule set apart from a profile with the same id.
  EXPECT_TRUE(find_auto_update_mark("ruleset:r1"));
  clear_all_auto_update_marks();
  EXPECT_TRUE(copy_auto_update_marks().empty());
}

}  // namespace
}  // namespace korvalen::desktop
