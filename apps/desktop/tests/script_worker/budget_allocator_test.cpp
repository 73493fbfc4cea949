// The budget check of the process allocator. The allocator itself only replaces malloc in the
// korvalen-script-worker executable; its exit code is tested through the program
// (script_worker_test).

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
  // Neither number is over the limit alone here: the check is on the counted total plus the
  // request, and a sum equal to the budget still passes.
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
  // In 64-bit arithmetic this sum wraps to 0, which a plain comparison of the sum with the budget
  // would let through.
  EXPECT_FALSE(within_budget(~std::uint64_t{0}, 1));
  EXPECT_FALSE(within_budget(SCRIPT_MEMORY_BUDGET + 1, 0));
}

TEST(BudgetAllocatorTest, ServesAndFreesBlocksOutsideBudgetMode) {
  // The check at the end compares the total with its starting value, so it holds only while
  // counting is off.
  ASSERT_NE(allocator_mode(), AllocatorMode::Budget);
  const std::uint64_t counted = allocated_total();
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
  EXPECT_EQ(allocated_total(), counted);  // nothing counts outside Budget mode
}

TEST(BudgetAllocatorTest, CountsOnlyWhileTheBudgetIsOn) {
  const std::uint64_t counted = allocated_total();
  EXPECT_NE(enable_memory_budget(), AllocatorMode::Budget);
  void* during = budget_alloc(1000, 16);
  during = budget_realloc(during, 3000);
  // A reallocation counts its whole new size, not the growth: 1000 + 3000 gives 4000, where the
  // live block has only 3000 bytes.
  EXPECT_EQ(allocated_total(), counted + 4000);
  end_memory_budget();
  EXPECT_EQ(allocator_mode(), AllocatorMode::Unlimited);
  void* after = budget_alloc(5000, 16);
  // Ending the budget freezes the total instead of resetting it, so the 5000 bytes leave it at
  // 4000 over the start. The mode belongs to the whole process, and tests that run later in it
  // rely on it being off again.
  EXPECT_EQ(allocated_total(), counted + 4000);
  budget_dealloc(during);
  budget_dealloc(after);
}

}  // namespace
}  // namespace korvalen::desktop
