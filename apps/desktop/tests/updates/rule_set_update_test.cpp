// Refreshing a rule set against a loopback server, with the core stopped: the confirmed, updated
// and failed outcomes, what each writes and emits, and the staleness guard.

#include "updates/rule_set_update.h"

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/rules/rule_set_source.h"
#include "updates_test_support.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Response;

// The starting state of the fixture's store. The payload equals what the body "ads.example\n"
// parses to, so serving that body counts as no change. The values 5 and "old failure" are markers:
// a test sees from them whether an outcome was written.
store::RuleSet rule_set(std::string url) {
  store::RuleSet made;
  made.id = "r1";
  made.name = "Ads";
  made.url = std::move(url);
  made.behavior = store::RuleSetBehavior::Domain;
  made.target = "REJECT";
  made.enabled = true;
  made.interval_secs = 3600;
  made.payload = {"ads.example"};
  made.updated_at = 5;
  made.last_error = "old failure";
  return made;
}

// Holds one rule set whose URL points at the loopback server. A test picks the answer with serve,
// runs update, then compares the live store, the file on disk and the emitted events.
class RuleSetUpdateTest : public ::testing::Test {
 protected:
  // store_with_rule_set reads server_, so server_ has to stay declared before app_: members are
  // initialised in declaration order. The save gives on_disk something to match from the start.
  RuleSetUpdateTest() : app_(store_with_rule_set()) { app_.save(); }
  store::StoreSchema store_with_rule_set() {
    store::StoreSchema store = store::default_store();
    store.rule_sets.push_back(rule_set(server_.url("/list.txt")));
    return store;
  }
  void serve(int status, std::string body) {
    // The handler keeps its own copies of status and body because it runs after serve has
    // returned. It gives the same answer to any path.
    server_.set_handler([status, body](const auto&) { return Response::text(status, body); });
  }
  // The download step can be swapped, which lets a test act between the start of an update and the
  // arrival of its result.
  Result<void, std::string> update(const RuleSetDownload& download = default_rule_set_download()) {
    return update_rule_set_and_apply(*app_.app, app_.state(), "r1", download);
  }

  LoopbackServer server_;
  testing::UpdatesApp app_;
};

TEST_F(RuleSetUpdateTest, AnUnchangedListOnlyConfirmsWithoutASnapshot) {
  serve(200, "ads.example\n");
  // A failure mark is planted first, so that its absence at the end shows that a successful
  // refresh removes it.
  record_auto_update_failure(rule_set_mark_key("r1"), 0);
  ASSERT_TRUE(update());
  const store::RuleSet updated = app_.live().rule_sets[0];
  EXPECT_GT(updated.updated_at, 5u);
  EXPECT_EQ(updated.last_error, std::nullopt) << "an identical download clears an old error";
  EXPECT_EQ(app_.on_disk(), app_.live());
  EXPECT_EQ(app_.snapshot_count(), 0u) << "an outcome record keeps the user's snapshots";
  EXPECT_FALSE(find_auto_update_mark("ruleset:r1"));
  EXPECT_EQ(app_.events("rulesets://updated"), std::vector<std::string>{"null"});
  EXPECT_EQ(app_.events("core://status").size(), 0u) << "no configuration change ran";
}

TEST_F(RuleSetUpdateTest, AChangedListIsAppliedThroughAConfigurationChange) {
  // The list comes in the YAML payload form while the expected value is parsed from plain lines,
  // so both forms must give the same entries.
  serve(200, "payload:\n  - ads.example\n  - track.example\n");
  ASSERT_TRUE(update());
  const store::RuleSet updated = app_.live().rule_sets[0];
  EXPECT_EQ(updated.payload,
            rules::parse_rule_set("ads.example\ntrack.example\n", store::RuleSetBehavior::Domain)
                .value());
  EXPECT_EQ(updated.last_error, std::nullopt);
  EXPECT_EQ(app_.on_disk(), app_.live());
  EXPECT_EQ(app_.snapshot_count(), 1u) << "a configuration change keeps the previous file";
  EXPECT_EQ(app_.events("rulesets://updated").size(), 1u);
  EXPECT_EQ(app_.events("core://status").size(), 1u);
}

TEST_F(RuleSetUpdateTest, FailuresAreRecordedAndAnnounced) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string prefix;
  };
  const Case cases[] = {
      {"HTTP error", 404, "gone", ""},
      {"not a rule set", 200, "payload: {}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body);
    // A failed refresh may change last_error only: the payload and updated_at are compared with
    // this copy, so the old list stays in use and still shows its true age.
    const store::StoreSchema before = app_.live();
    const auto updated = update();
    ASSERT_FALSE(updated);
    EXPECT_EQ(app_.live().rule_sets[0].last_error, updated.error());
    EXPECT_EQ(app_.live().rule_sets[0].payload, before.rule_sets[0].payload);
    EXPECT_EQ(app_.live().rule_sets[0].updated_at, before.rule_sets[0].updated_at);
    EXPECT_EQ(app_.on_disk(), app_.live());
  }
  EXPECT_EQ(app_.events("rulesets://updated").size(), 2u);
}

TEST_F(RuleSetUpdateTest, ARuleSetEditedOrRemovedDuringTheDownloadIsLeftAsTheUserMadeIt) {
  serve(200, "other.example\n");
  EXPECT_EQ(update_rule_set_and_apply(*app_.app, app_.state(), "r2").error(),
            "Rule set does not exist");
  // Wraps the real download so that the store is edited first and the list fetched second; the
  // result then meets a rule set that differs from the one the request began with. The store's
  // lock is a temporary that lasts for the edit statement only, so it is not held during the
  // fetch.
  const auto edit_while_downloading = [this](std::function<void(store::StoreSchema&)> edit) {
    return [this, edit](std::string_view url, store::RuleSetBehavior behavior) {
      edit(app_.state().store.lock()->handle.store);
      return default_rule_set_download()(url, behavior);
    };
  };
  const auto disable = [](store::StoreSchema& store) { store.rule_sets[0].enabled = false; };
  EXPECT_EQ(update(edit_while_downloading(disable)).error(),
            "Rule set changed; stale request ignored; please retry");
  EXPECT_FALSE(app_.live().rule_sets[0].enabled) << "the user's change stands";
  serve(404, "");
  EXPECT_EQ(update(edit_while_downloading([](store::StoreSchema& store) {
              store.rule_sets[0].name = "Renamed";
            })).error(),
            "Rule set changed; stale request ignored; please retry")
      << "a failure finds the rule set changed too";
  serve(200, "ads.example\n");
  // The stale message follows the message language, so is_rule_set_stale_text must recognise the
  // translated text as well.
  store::set_message_language("zh");
  EXPECT_EQ(update(edit_while_downloading([](store::StoreSchema& store) {
              store.rule_sets.clear();
            })).error(),
            "规则集已变化，已忽略旧请求；请重试");
  EXPECT_TRUE(is_rule_set_stale_text("规则集已变化，已忽略旧请求；请重试"));
  // None of the stale requests above announced anything, neither the successful downloads nor the
  // 404.
  EXPECT_TRUE(app_.events("rulesets://updated").empty());
}

TEST_F(RuleSetUpdateTest, NothingIsWrittenWhileTheExitIsPrepared) {
  serve(200, "ads.example\n");
  // The served list would be a valid refresh, so the exit state alone is what stops it, and
  // updated_at keeps its starting value of 5.
  app_.state().exit_state = ExitState::Preparing;
  EXPECT_EQ(update().error(), "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(app_.live().rule_sets[0].updated_at, 5u);
}

}  // namespace
}  // namespace korvalen::desktop
