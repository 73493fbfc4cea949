// Refreshing a profile from a loopback subscription server with the core stopped: what each
// outcome writes, the node-change count, the refusal across a package import, and the wording of
// the degraded-groups notice.

#include "updates/profile_update.h"

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/compressed_bodies.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../engine/engine_test_support.h"
#include "engine/engine_manager.h"
#include "updates/profile_update_steps.h"
#include "updates_test_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::Response;

// Writes one line of a proxy list. Between the two contents below only the port of a shared name
// differs, and that is enough to count as a changed node.
std::string node(const std::string& name, int port) {
  return "  - {name: " + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: aes-128-gcm, password: pw}\n";
}

const std::string kOldContent =
    "proxies:\n" + node("A", 1) + node("B", 2) + node("C", 3) + node("D", 4);
// Three added (E, F, G), one removed (D), two changed (B, C).
const std::string kNewContent = "proxies:\n" + node("A", 1) + node("B", 20) + node("C", 30) +
                                node("E", 5) + node("F", 6) + node("G", 7);

// The time 10 and the traffic figures 1 to 4 differ from what the server sends, so a test can tell
// whether an update replaced them.
store::Profile remote(std::string id, std::string url) {
  store::Profile profile;
  profile.id = std::move(id);
  profile.name = "Remote " + profile.id;
  profile.kind = store::ProfileKind::Remote;
  profile.url = std::move(url);
  profile.content = kOldContent;
  profile.update_interval_min = 60;
  profile.last_updated = 10;
  profile.traffic = store::TrafficInfo{1, 2, 3, 4};
  return profile;
}

// The order of the members matters: app_ is built from make_store(), which asks server_ for its
// addresses, so server_ must be constructed first.
class ProfileUpdateTest : public ::testing::Test {
 protected:
  // The store is saved at once so that disk and memory start out equal. No earlier file exists, so
  // this save leaves no snapshot and the counts in the tests start from zero.
  ProfileUpdateTest() : app_(make_store()) { app_.save(); }
  store::StoreSchema make_store() {
    store::StoreSchema store = store::default_store();
    store.profiles.push_back(remote("p1", server_.url("/sub/p1")));
    store.profiles.push_back(remote("p2", server_.url("/sub/p2")));
    store.profiles.push_back(remote("nourl", ""));
    // The address is removed altogether and not just left empty, which gives the tests a remote
    // profile without one.
    store.profiles.back().url.reset();
    // With p1 active, updating p1 takes the path of a configuration change, while p2 shows the
    // plain save of an inactive profile.
    store.active_profile = "p1";
    return store;
  }
  void serve(int status, std::string body, bool userinfo = true) {
    // Body and flag are copied into the handler, which answers requests after serve() has
    // returned.
    server_.set_handler([=](const auto&) {
      Response response = Response::text(status, body);
      if (userinfo) {
        response.headers.emplace_back("subscription-userinfo",
                                      "upload=10; download=20; total=30; expire=40");
      }
      return response;
    });
  }
  // Tests can pass their own fetch to change the app's state in the middle of a download;
  // otherwise the default one goes to the loopback server.
  Result<store::Profile, std::string> update(
      const std::string& id, const SubscriptionFetch& fetch = default_subscription_fetch()) {
    return update_profile_and_apply(*app_.app, app_.state(), id, fetch);
  }
  // The reference points into live_, which the next call overwrites, so use the result before
  // asking for another profile. An unknown id throws, which fails the test.
  const store::Profile& live_profile(std::string_view id) {
    live_ = app_.live();
    for (const store::Profile& profile : live_.profiles) {
      if (profile.id == id) return profile;
    }
    throw std::runtime_error("no such profile");
  }

  LoopbackServer server_;
  testing::UpdatesApp app_;
  store::StoreSchema live_;
};

TEST_F(ProfileUpdateTest, AnInactiveProfileIsSavedWithItsNodeChangesAndTheCoreIsLeftAlone) {
  serve(200, kNewContent);
  const auto updated = update("p2");
  ASSERT_TRUE(updated) << updated.error();
  const store::Profile& saved = live_profile("p2");
  EXPECT_EQ(*updated, saved);
  EXPECT_NE(saved.content.find("name: G"), std::string::npos);
  // The stored time was 10, so any real clock value shows that the update set it.
  EXPECT_GT(saved.last_updated.value_or(0), 10u);
  EXPECT_EQ(saved.traffic, (store::TrafficInfo{10, 20, 30, 40}));
  ASSERT_TRUE(saved.last_update);
  EXPECT_TRUE(saved.last_update->ok);
  // The order is added, removed, changed: E, F and G are new, D is gone, B and C have other ports.
  // A is the same in both and is not counted.
  EXPECT_EQ(saved.last_update->changes, (store::NodeChanges{3, 1, 2}));
  EXPECT_EQ(saved.last_update->detail, std::nullopt);
  EXPECT_EQ(app_.on_disk(), app_.live());
  EXPECT_EQ(app_.snapshot_count(), 1u) << "the content save snapshots, the outcome record not";
  EXPECT_TRUE(app_.events("core://status").empty());
}

TEST_F(ProfileUpdateTest, ADegradedCustomGroupIsNoticedUntilAnUpdateRepairsIt) {
  {
    // The inner block releases the store before update() runs, which has to write to that same
    // store.
    auto live = app_.state().store.lock();
    store::Group group;
    group.id = "g1";
    group.profile_id = "p2";
    group.name = "Mine";
    // The new content still has A but not D, so the group is degraded by one node and keeps a
    // usable member.
    group.members = {"A", "D"};
    live->handle.store.custom_groups = {group};
  }
  serve(200, kNewContent);
  ASSERT_TRUE(update("p2"));
  auto notices = app_.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "customGroups.degraded");
  // The id is made from the profile's id, so a later update of the same profile can find this
  // notice again.
  EXPECT_EQ(notices[0].operation_id, "custom-groups-degraded-p2");
  EXPECT_EQ(notices[0].details,
            "\"Mine\": skipped 1 missing node(s) (D); kept remaining available nodes");
  // The old content brings D back, which repairs the group. The notice stays in the list and is
  // marked as resolved, so the count is still one.
  serve(200, kOldContent);
  ASSERT_TRUE(update("p2"));
  notices = app_.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].resolved_at) << "a success without warnings resolves it";
}

// The server sends exactly the stored content. That is still a successful update, recorded with
// three zeros and not with an absent count.
TEST_F(ProfileUpdateTest, TheActiveProfileGoesThroughAConfigurationChange) {
  serve(200, kOldContent, false);
  const auto updated = update("p1");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->last_update->changes, (store::NodeChanges{0, 0, 0}));
  // The profile started with traffic figures of its own, so their absence shows that an update
  // clears them when the header is missing.
  EXPECT_EQ(updated->traffic, std::nullopt) << "no traffic header: no figures";
  EXPECT_EQ(app_.events("core://status").size(), 1u);
  EXPECT_EQ(app_.on_disk(), app_.live());
}

TEST_F(ProfileUpdateTest, FailuresAfterTheDownloadAreRecordedAndKeepTheOldContent) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP 404", 404, "", "network: Subscription fetch failed: HTTP 404"},
      {"not a subscription", 200, "rules: []\n",
       "network: Share subscription: unrecognized format; supported: Clash YAML, sing-box JSON, "
       "Base64, and share-link lists (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per "
       "protocol; unsupported parameters are not ignored)"},
  };
  // Both cases run on the same profile, one after the other, so the second also shows that an
  // earlier recorded failure does not get in the way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.status, c.body);
    const auto updated = update("p2");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.error);
    const store::Profile& saved = live_profile("p2");
    EXPECT_EQ(saved.content, kOldContent);
    // The time of the last update stays at that of the last success; the failure is held only in
    // the outcome record.
    EXPECT_EQ(saved.last_updated, 10u);
    ASSERT_TRUE(saved.last_update);
    EXPECT_FALSE(saved.last_update->ok);
    EXPECT_EQ(saved.last_update->detail, c.error);
    EXPECT_EQ(saved.last_update->changes, std::nullopt);
  }
  EXPECT_EQ(app_.on_disk(), app_.live());
  // Two failures were written to disk and neither made a snapshot, so repeated failures cannot
  // push out the snapshots of real changes.
  EXPECT_EQ(app_.snapshot_count(), 0u);
}

// Half of a compressed thousand-node list, framed as if that were all of it, is no update: the
// stored nodes stay rather than being replaced by the half that arrived.
TEST_F(ProfileUpdateTest, ACompressedSubscriptionCutShortKeepsTheStoredProfile) {
  std::string nodes = "proxies:\n";
  for (int i = 0; i < 1000; ++i) nodes += node("N" + std::to_string(i), 1000 + i);
  const std::string compressed = platform::testing::gzip_compress(nodes);
  // With either framing the HTTP transfer itself ends properly, as its length or its chunks match
  // the half that is sent. Only the unfinished gzip stream shows that data is missing, and the
  // error must be the same both times.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    server_.set_handler([&](const auto&) {
      Response response = Response::text(200, compressed.substr(0, compressed.size() / 2));
      response.headers.emplace_back("Content-Encoding", "gzip");
      if (chunked) response.headers.emplace_back("Transfer-Encoding", "chunked");
      return response;
    });
    const auto updated = update("p2");
    ASSERT_FALSE(updated);
    const std::string error =
        "network: read body: transfer closed before the end of the compressed body (gzip)";
    EXPECT_EQ(updated.error(), error);
    const store::Profile& saved = live_profile("p2");
    EXPECT_EQ(saved.content, kOldContent);
    ASSERT_TRUE(saved.last_update);
    EXPECT_FALSE(saved.last_update->ok);
    EXPECT_EQ(saved.last_update->detail, error);
  }
  EXPECT_EQ(app_.on_disk(), app_.live());
}

// These refusals leave even the outcome record untouched, unlike a failed download. A missing
// address and an unknown id share one text.
TEST_F(ProfileUpdateTest, EarlyRefusalsWriteNothing) {
  serve(200, kNewContent);
  const store::StoreSchema before = app_.live();
  EXPECT_EQ(update("nourl").error(), "profile not found or has no url");
  EXPECT_EQ(update("missing").error(), "profile not found or has no url");
  // Raises the import generation during the download and then fetches normally. The content that
  // arrives is good, so only the comparison of generations can refuse it.
  const SubscriptionFetch import_meanwhile = [this](std::string_view url) {
    ++app_.state().package_slot.lock()->import_generation;
    return default_subscription_fetch()(url);
  };
  EXPECT_EQ(update("p2", import_meanwhile).error(),
            "The configuration changed while the subscription was updating");
  // The check stands before the next case because that one removes a profile from the store
  // itself.
  EXPECT_EQ(app_.live(), before);
  // Here the profile vanishes while its content is on the way. The update must look it up again
  // after the download, and it reports the id instead of adding the profile back.
  const SubscriptionFetch remove_meanwhile = [this](std::string_view url) {
    auto& profiles = app_.state().store.lock()->handle.store.profiles;
    std::erase_if(profiles, [](const store::Profile& p) { return p.id == "p2"; });
    return default_subscription_fetch()(url);
  };
  EXPECT_EQ(update("p2", remove_meanwhile).error(), "profile p2 not found");
}

// The active profile needs a configuration change, which is refused while the exit is being
// prepared. The content stays as it was, but the refusal is written as the outcome of the update.
TEST_F(ProfileUpdateTest, ActiveProfileUpdatesAreRefusedDuringTheExitButRecorded) {
  serve(200, kNewContent);
  app_.state().exit_state = ExitState::Preparing;
  const std::string exit_text = "Application is preparing to exit; retry after canceling exit";
  EXPECT_EQ(update("p1").error(), exit_text);
  EXPECT_EQ(live_profile("p1").content, kOldContent);
  EXPECT_EQ(live_profile("p1").last_update->detail, exit_text);
  EXPECT_TRUE(update("p2")) << "an inactive profile is still saved";
}

// With the core stopped the engine checks an update of the active profile before it is stored;
// an engine that gives no verdict (here one that hangs past the bound) says nothing about the
// content: the update is stored as it would be without an engine, and the decision log says so.
TEST_F(ProfileUpdateTest, AStoppedCoresUpdateIsStoredWhenTheEngineGivesNoVerdict) {
  const fs::path engine = app_.dir.path() / "engine-bin" / "mihomo";
  fs::create_directories(engine.parent_path());
  // The script takes the engine's place and sleeps for 60 seconds, far beyond the bound of 300 ms,
  // so the check ends by timeout and not by an answer.
  testing::write_file_text(engine, "#!/bin/sh\nexec sleep 60\n");
  // The owner needs the execute permission, or the script could not be started and the test would
  // not reach the timeout.
  fs::permissions(engine, fs::perms::owner_all);
  StartSettings settings = testing::test_start_settings(app_.dir.path());
  settings.config_check_timeout = std::chrono::milliseconds(300);
  fs::create_directories(app_.dir.path() / "runtime");
  *app_.state().engine_manager.lock() =
      new_engine_manager(engine, app_.dir.path() / "runtime", settings);
  serve(200, kNewContent);
  const auto updated = update("p1");
  ASSERT_TRUE(updated) << updated.error();
  // The stored text is the served text byte for byte, so the missing verdict did not keep back or
  // alter the update.
  EXPECT_EQ(live_profile("p1").content, kNewContent);
  const std::string decisions =
      testing::read_text(app_.dir.path() / "runtime" / "core-decision.log");
  EXPECT_NE(decisions.find("config change: PersistOnly"), std::string::npos) << decisions;
  // The log line names the bound and the path of the engine, so a reader can tell which check gave
  // no answer.
  EXPECT_NE(decisions.find("config check: no verdict within 300 ms; saved unchecked (" +
                           engine.string() + ")"),
            std::string::npos)
      << decisions;
}

// No result and an empty result are different things: an empty list is a list with zero nodes,
// while anything that is not a proper list gives nothing at all. One entry without a name is
// enough to refuse the list.
TEST(NodeMapTest, OnlyAWellFormedProxyListGivesNodes) {
  EXPECT_FALSE(collect_proxies_by_name("{\"outbounds\": []}")) << "a sing-box profile";
  EXPECT_FALSE(collect_proxies_by_name("proxies:\n  - {type: ss}\n"));
  EXPECT_FALSE(collect_proxies_by_name("proxies: {}\n"));
  EXPECT_FALSE(collect_proxies_by_name("proxies: [\n"));
  EXPECT_EQ(collect_proxies_by_name("proxies: []\n")->size(), 0u);
  const auto twice = collect_proxies_by_name(
      "proxies:\n  - {name: A, port: 1}\n  - {name: A, port: 2}\n  - !tagged {name: B}\n");
  ASSERT_TRUE(twice);
  // The two definitions of A share one key and the tagged B counts as a normal node, which makes
  // two.
  EXPECT_EQ(twice->size(), 2u);
  EXPECT_EQ(twice->at("A")["port"], 2) << "the later definition wins";
}

TEST(CustomGroupWarningTest, LinesNameTheGroupAndTheMissingNodesInBothLanguages) {
  // The last field says whether the whole group was skipped. A skipped group with no missing names
  // is the name filter's case; a skipped group with names has lost all its chosen nodes.
  const std::vector<groups::DegradedGroup> entries = {
      {"g1", "Filter", {}, true},
      {"g2", "Gone", {"a", "b"}, true},
      {"g3", "Kept", {"a", "b", "c", "d", "e", "f", "g"}, false},
      {"g4", "Five", {"a", "b", "c", "d", "e"}, false},
  };
  store::set_message_language("en");
  // At most five names are written out. Seven give five and "2 more", while exactly five get no
  // such ending.
  EXPECT_EQ(custom_group_warning_lines(entries),
            "\"Filter\": name filter matched no nodes; skipped this group\n"
            "\"Gone\": all selected nodes are missing (a, b); skipped this group\n"
            "\"Kept\": skipped 7 missing node(s) (a, b, c, d, e and 2 more); kept remaining "
            "available nodes\n"
            "\"Five\": skipped 5 missing node(s) (a, b, c, d, e); kept remaining available nodes");
  store::set_message_language("zh");
  // The Chinese line gives the total of 7 after the five names, where the English one gives the 2
  // that are left over.
  EXPECT_EQ(custom_group_warning_lines(entries),
            "「Filter」：名称过滤未匹配到节点，已暂时跳过该组\n"
            "「Gone」：全部指定节点已失效（a、b），已暂时跳过该组\n"
            "「Kept」：已跳过 7 个失效节点（a、b、c、d、e 等共 7 个），保留其余可用节点\n"
            "「Five」：已跳过 5 个失效节点（a、b、c、d、e），保留其余可用节点");
  EXPECT_EQ(custom_group_warning_lines({}), "");
  // The language is a setting of the whole process, so it is set back to keep the Chinese choice
  // from reaching later tests.
  store::set_message_language("");
}

}  // namespace
}  // namespace korvalen::desktop
