/*
 * Exercises the in-memory edits of a store: deleting and activating profiles, replacing fetched
 * content, and recording outcomes or errors. Each test builds a small store, applies edits by id
 * and checks both the reported result and the records left behind. Ids may repeat in these stores,
 * and the edits differ in whether they touch the first match or all of them.
 */
#include "korvalen/store/record_edits.h"

#include <gtest/gtest.h>

namespace korvalen::store {
namespace {

Profile profile(std::string id) {
  Profile p;
  p.id = std::move(id);
  p.name = "n";
  return p;
}

// The active id is stored as given, without a check that it is among `ids`. Records are appended
// in order, so tests can address them by index.
StoreSchema store_with(std::vector<std::string> ids, std::optional<std::string> active) {
  StoreSchema store = default_store();
  for (auto& id : ids) store.profiles.push_back(profile(id));
  store.active_profile = std::move(active);
  return store;
}

std::vector<std::string> ids_of(const StoreSchema& store) {
  std::vector<std::string> ids;
  for (const Profile& p : store.profiles) ids.push_back(p.id);
  return ids;
}

TEST(RecordEdits, DeletingTheActiveProfileActivatesTheFirstRemaining) {
  StoreSchema store = store_with({"a", "b", "c"}, "b");
  ASSERT_TRUE(delete_profile_record(store, "b"));
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"a", "c"}));
  // The first profile left in list order takes over, here "a", not the neighbour "c" that followed
  // the deleted one.
  EXPECT_EQ(store.active_profile, "a");

  // Deleting "a" hands the active mark to "c"; deleting "c" then leaves no candidate, so the mark
  // is cleared instead of naming a deleted profile.
  ASSERT_TRUE(delete_profile_record(store, "a"));
  ASSERT_TRUE(delete_profile_record(store, "c"));
  EXPECT_EQ(store.active_profile, std::nullopt);
}

TEST(RecordEdits, DeletingAnotherProfileKeepsTheActiveOne) {
  StoreSchema store = store_with({"a", "b", "a"}, "b");
  ASSERT_TRUE(delete_profile_record(store, "a"));  // every copy of a repeated id goes
  EXPECT_EQ(ids_of(store), std::vector<std::string>{"b"});
  EXPECT_EQ(store.active_profile, "b");
}

TEST(RecordEdits, UnknownIdsChangeNothing) {
  // The untouched copy lets one comparison at the end prove that none of the five failed edits
  // altered any field.
  const StoreSchema before = store_with({"a"}, "a");
  StoreSchema store = before;
  auto deleted = delete_profile_record(store, "A");  // ids match case-sensitively
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "profile A not found");
  auto marked = mark_active_profile(store, "zz");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "profile zz not found");
  EXPECT_FALSE(set_profile_last_update(store.profiles, "zz", UpdateOutcome{}));
  EXPECT_FALSE(set_profile_content(store.profiles, "zz", "x", 1, std::nullopt));
  set_override_last_error(store.overrides, "zz", "boom");
  EXPECT_EQ(store, before);
}

TEST(RecordEdits, MarkActiveProfile) {
  StoreSchema store = store_with({"a", "b"}, std::nullopt);
  ASSERT_TRUE(mark_active_profile(store, "b"));
  EXPECT_EQ(store.active_profile, "b");
  EXPECT_EQ(ids_of(store), (std::vector<std::string>{"a", "b"}));
  // The result is the address of the element in the vector, not a copy, so it stays valid only
  // until the vector reallocates or the element moves.
  EXPECT_EQ(find_profile(store.profiles, "b"), &store.profiles[1]);
  EXPECT_EQ(find_profile(store.profiles, "B"), nullptr);
}

TEST(RecordEdits, SetProfileContentReplacesTrafficAndKeepsOutcome) {
  StoreSchema store = store_with({"a", "a"}, std::nullopt);
  store.profiles[0].traffic = TrafficInfo{1, 2, 3, 4};
  store.profiles[0].last_update = UpdateOutcome{true, std::nullopt, std::nullopt, 9};
  // Passing no traffic clears the old figures instead of keeping them, while the last outcome is
  // left alone and has its own setter.
  ASSERT_TRUE(set_profile_content(store.profiles, "a", "new", 1700000000, std::nullopt));
  EXPECT_EQ(store.profiles[0].content, "new");
  EXPECT_EQ(store.profiles[0].last_updated, 1700000000u);
  EXPECT_EQ(store.profiles[0].traffic, std::nullopt);
  EXPECT_EQ(store.profiles[0].last_update->at, 9u);
  EXPECT_EQ(store.profiles[1].content, "");  // only the first match changes

  ASSERT_TRUE(set_profile_content(store.profiles, "a", "x", 5, TrafficInfo{7, 8, 9, 0}));
  EXPECT_EQ(store.profiles[0].traffic, (TrafficInfo{7, 8, 9, 0}));
}

TEST(RecordEdits, SetProfileLastUpdateReplacesTheOutcome) {
  StoreSchema store = store_with({"a"}, std::nullopt);
  const UpdateOutcome failed{false, std::nullopt, "network: timed out", 3};
  ASSERT_TRUE(set_profile_last_update(store.profiles, "a", failed));
  EXPECT_EQ(store.profiles[0].last_update, failed);
}

// Unlike the content edit, this one reaches each override with the id, both index 0 and 2, and
// passing no value clears the error again.
TEST(RecordEdits, OverrideLastErrorOnEveryMatch) {
  std::vector<OverrideDef> overrides(3);
  overrides[0].id = "o";
  overrides[1].id = "p";
  overrides[2].id = "o";
  set_override_last_error(overrides, "o", "boom");
  EXPECT_EQ(overrides[0].last_error, "boom");
  EXPECT_EQ(overrides[1].last_error, std::nullopt);
  EXPECT_EQ(overrides[2].last_error, "boom");
  set_override_last_error(overrides, "o", std::nullopt);
  EXPECT_EQ(overrides[2].last_error, std::nullopt);
}

}  // namespace
}  // namespace korvalen::store
