// The pending-package slot: one record at a time, taken only by its own id.

#include "packages/pending_package.h"

#include <gtest/gtest.h>

namespace korvalen::desktop {
namespace {

// The id is repeated as the active profile, so a test can tell from the payload which record it
// was given.
PendingConfigPackage package(std::string id) {
  PendingConfigPackage made;
  made.id = std::move(id);
  made.payload.active_profile = made.id;
  made.fingerprint.fill(7);
  return made;
}

TEST(PendingPackageTest, ALaterPreviewReplacesTheRecordAndOnlyItsIdTakesIt) {
  PackageSlot slot;
  put_pending_package(slot, package("first"));
  put_pending_package(slot, package("second"));
  EXPECT_EQ(take_pending_package(slot, "first"), nullptr) << "the first id is no longer pending";
  // A prefix of the pending id must not match: ids are compared whole.
  EXPECT_EQ(take_pending_package(slot, "secon"), nullptr);
  // The two failed takes must leave the record in the slot; only the matching take empties it and
  // hands the record to the caller.
  ASSERT_TRUE(slot.pending);
  const auto taken = take_pending_package(slot, "second");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->payload.active_profile, "second");
  EXPECT_EQ(slot.pending, nullptr);
  EXPECT_EQ(take_pending_package(slot, "second"), nullptr) << "a record is taken once";
  EXPECT_EQ(slot.import_generation, 0u) << "only a committed import raises the generation";
}

}  // namespace
}  // namespace korvalen::desktop
