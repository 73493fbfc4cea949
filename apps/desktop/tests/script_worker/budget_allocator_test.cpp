// The budget check of the process allocator. The allocator itself only replaces malloc in the
// korvalen-desktop executable; its exit code is tested through the program (script_worker_test).

#include "script_worker/budget_allocator.h"

#include <gtest/gtest.h>

namespace korvalen::desktop {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(BudgetAllocatorTest, TheBudgetIsFiveHundredTwelveMebibytes) {
  EXPECT_EQ(SCRIPT_MEMORY_BUDGET, 512 * kMiB);
}

TEST(BudgetAllocatorTest, ATotalOfExactlyTheBudgetIsAllowed) {
  EXPECT_TRUE(within_budget(0, SCRIPT_MEMORY_BUDGET));
  EXPECT_TRUE(within_budget(SCRIPT_MEMORY_BUDGET - 1, 1));
  EXPECT_TRUE(within_budget(SCRIPT_MEMORY_BUDGET, 0));
}

TEST(BudgetAllocatorTest, OneByteMoreIsNot) {
  EXPECT_FALSE(within_budget(0, SCRIPT_MEMORY_BUDGET + 1));
  EXPECT_FALSE(within_budget(SCRIPT_MEMORY_BUDGET, 1));
  EXPECT_FALSE(within_budget(SCRIPT_MEMORY_BUDGET - 1, 2));
}

TEST(BudgetAllocatorTest, HugeRequestsFailWhateverWasCountedAndNeverWrapAround) {
  EXPECT_FALSE(within_budget(0, ~std::uint64_t{0}));
  EXPECT_FALSE(within_budget(~std::uint64_t{0}, 1));
  EXPECT_FALSE(within_budget(SCRIPT_MEMORY_BUDGET + 1, 0));
}

TEST(BudgetAllocatorTest, ServesAndFreesBlocksOutsideBudgetMode) {
  ASSERT_NE(allocator_mode(), AllocatorMode::Budget);
  void* plain = budget_alloc(100, 16);
  void* aligned = budget_alloc(100, 256);
  void* zeroed = budget_alloc_zeroed(64);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(aligned, nullptr);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(zeroed)[i], 0);
  plain = budget_realloc(plain, 4000);
  ASSERT_NE(plain, nullptr);
  budget_dealloc(plain);
  budget_dealloc(aligned);
  budget_dealloc(zeroed);
  EXPECT_EQ(allocated_total(), 0u);  // nothing counts outside Budget mode
}

}  // namespace
}  // namespace korvalen::desktop
