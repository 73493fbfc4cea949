// The takeover, give-back and journal rules on proxy settings kept in memory (the real desktops
// are covered by desktop_proxy_settings_e2e_test.cpp).

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "fake_proxy_settings.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "sysproxy/apply_proxy.h"
#include "sysproxy/bypass_update.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_journal.h"

namespace korvalen::desktop {
namespace {

using testing::read_text;

platform::ProxyConfig users_proxy() {
  return {3, "http=proxy.corp:3128;https=proxy.corp:3128", "corp.example", "", {}};
}

// Takes over two in-memory services and gives them back, checking the settings, the journal file
// and the manager's port after each step. A takeover journals the old settings, writes ours and
// remembers the port; giving back compares each service with our proxy at that port, restores
// those that match and removes the journal. GNOME starts with a user's proxy and KDE with
// defaults. The fake lists GNOME first, which the partial-failure tests rely on.
class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    settings_->services["GNOME"] = users_proxy();
    settings_->services["KDE"] = platform::ProxyConfig{};
  }
  // Must stay the same path as the one given to manager_ below, or the checks on the file would
  // look in the wrong place.
  std::filesystem::path journal() const { return dir_.path() / "sysproxy-journal.json"; }
  // Applies the takeover's own ownership rule to what the service holds now. The service must
  // already exist, since operator[] would add an empty one.
  bool own(const std::string& service, std::uint16_t port) {
    return is_own_proxy_snapshot(snapshot_of(settings_->services[service]), port);
  }

  // dir_ and settings_ must come before manager_, whose initialiser uses both.
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  SysProxyManager manager_{dir_.path() / "sysproxy-journal.json", {"*.lan"}, settings_};
};

// Text without a scheme answers for any scheme, while a list answers only for those it names. The
// first entry for a scheme decides: "http=bad;http=a:1" gives nothing although the second entry is
// good. Ports stop at 65535, so 65536 fails, yet "+80" is read as 80. An escaped %3B becomes a
// semicolon inside the host and does not split the list. With flags 1 or 9 a good server text
// still gives no endpoint.
TEST(ProxyEndpoint, ReadsTheServerTextAsTheSettingsShowIt) {
  const struct {
    std::uint32_t flags;
    const char* server;
    const char* scheme;
    std::optional<ProxyEndpoint> expected;
  } cases[] = {
      {3, "127.0.0.1:7897", "socks", ProxyEndpoint{"127.0.0.1", 7897}},
      {3, "http=a:1;https=b:2", "https", ProxyEndpoint{"b", 2}},
      {3, "http=a:1;https=b:2", "socks", std::nullopt},
      {3, " HTTP = a:1 ", "http", ProxyEndpoint{"a", 1}},
      {3, "http=bad;http=a:1", "http", std::nullopt},
      {3, "https=a:1", "http", std::nullopt},
      {3, "http=[::1]:8080", "http", ProxyEndpoint{"::1", 8080}},
      {3, "http=h:+80", "http", ProxyEndpoint{"h", 80}},
      {3, "http=h:65536", "http", std::nullopt},
      {3, "http=h:-1", "http", std::nullopt},
      {3, "http=h:", "http", std::nullopt},
      {3, "http=h", "http", std::nullopt},
      {1, "127.0.0.1:7897", "http", std::nullopt},
      {9, "127.0.0.1:7897", "http", std::nullopt},
      {3, "http=a%3Bb:1", "http", ProxyEndpoint{"a;b", 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proxy_endpoint({c.flags, c.server, "", "", {}}, c.scheme), c.expected)
        << c.server << " " << c.scheme;
  }
}

TEST(RecoveryJournal, ReadsWhatItWritesAndRefusesWhatIsNotAJournal) {
  Journal journal{7897, {{"GNOME", snapshot_of(users_proxy())}}};
  // The second service adds extra values, one with no value at all, which must come back as absent
  // for the comparison to hold.
  journal.snapshot["KDE"].windows =
      platform::ProxyConfig{17, "", "", "", {{"ProxyType", "4"}, {"httpProxy", std::nullopt}}};
  const std::string bytes = serialize_journal(journal);
  EXPECT_EQ(parse_journal_bytes(bytes).value(), journal);
  // Field order and surrounding spaces do not matter.
  EXPECT_EQ(parse_journal_bytes(R"( {"snapshot":{},"port":5} )").value(), (Journal{5, {}}));
  // The array form, port first and then the snapshot, is read as well as the object form.
  EXPECT_EQ(parse_journal_bytes(R"([5,{"S":{"bypass":"x"}}])").value().snapshot.at("S").bypass,
            "x");
  // Each text breaks one rule or more: a missing field, a repeated port, a port too large for 16
  // bits (70000 is above 65535), a windows object with only some of its fields, or text that is
  // not JSON. A journal is taken whole or not at all, because settings are restored from it.
  for (const char* bad :
       {R"({"port":5})", R"({"snapshot":{}})", "{}", R"({"port":5,"port":6,"snapshot":{}})",
        R"({"port":70000,"snapshot":{}})",
        R"({"port":5,"snapshot":{"S":{"windows":{"flags":1,"server":"","bypass":""}}}})",
        "not json"}) {
    EXPECT_FALSE(parse_journal_bytes(bad)) << bad;
  }
}

// Ownership decides whether giving back may overwrite a service, so a near match must count as
// someone else's.
TEST(RecoveryJournal,
     OwnershipNeedsAllThreeEndpointsOnTheLoopbackPortWithoutAutomaticConfiguration) {
  const auto snapshot = [](std::uint32_t flags, const char* server, const char* pac = "") {
    return snapshot_of({flags, server, "", pac, {}});
  };
  const std::string own = "http=127.0.0.1:7897;https=127.0.0.1:7897;socks=127.0.0.1:7897";
  EXPECT_TRUE(is_own_proxy_snapshot(snapshot(3, own.c_str()), 7897));
  EXPECT_FALSE(is_own_proxy_snapshot(snapshot(3, own.c_str()), 7898));
  // Two of the three endpoints are not enough: socks is missing here.
  EXPECT_FALSE(
      is_own_proxy_snapshot(snapshot(3, "http=127.0.0.1:7897;https=127.0.0.1:7897"), 7897));
  // Text without a scheme covers all three endpoints, so it is the host that fails: localhost is
  // not accepted for 127.0.0.1.
  EXPECT_FALSE(is_own_proxy_snapshot(snapshot(3, "localhost:7897"), 7897));
  // A configuration address disqualifies the service even while the flags stay at 3; in the next
  // check the flags alone, 11 instead of 3, do the same.
  EXPECT_FALSE(is_own_proxy_snapshot(snapshot(3, own.c_str(), "http://pac"), 7897));
  EXPECT_FALSE(is_own_proxy_snapshot(snapshot(11, own.c_str()), 7897));
  // Ownership is judged without the windows part, so a snapshot lacking it can still be
  // recognised.
  ServiceSnapshot bare = snapshot(3, own.c_str());
  bare.windows.reset();
  EXPECT_TRUE(is_own_proxy_snapshot(bare, 7897));
}

// There are 23 built-in entries, the last at index 22. "LOCALHOST" repeats one of them, the second
// spelling of example.com repeats the first and the blank is dropped, so one user entry makes 24.
// The first spelling is kept, without its spaces.
TEST(ApplyProxy, BuiltInEntriesComeFirstAndRepeatsInAnyCaseAreDropped) {
  const auto entries =
      system_proxy_bypass_entries({"LOCALHOST", " Example.com ", "example.COM", ""});
  ASSERT_EQ(entries.size(), 24u);
  EXPECT_EQ(entries.front(), "<local>");
  EXPECT_EQ(entries[22], "172.31.*");
  EXPECT_EQ(entries.back(), "Example.com");
  // This parser skips a bad rule and keeps the others, where the set_proxy_bypass command refuses
  // the whole list.
  EXPECT_EQ(parsed_bypass_rules({"a.com", "-bad", "B.com"}, 128),
            (std::vector<std::string>{"a.com", "B.com"}));
  // With a limit of 1 the list ends after its first good rule, without an error.
  EXPECT_EQ(parsed_bypass_rules({"a.com", "-bad", "B.com"}, 1),
            (std::vector<std::string>{"a.com"}));
}

TEST_F(TakeoverTest, TakeOverJournalsTheSettingsFirstAndGiveBackRestoresThem) {
  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  EXPECT_TRUE(own("GNOME", 7897));
  EXPECT_TRUE(own("KDE", 7897));
  EXPECT_EQ(manager_.current_port(), 7897);
  EXPECT_NE(settings_->services["GNOME"].bypass.find("10.0.0.0/8"), std::string::npos)
      << settings_->services["GNOME"].bypass;
  // Read back from disk while the takeover is live: the port and the old settings must be there
  // for a later give-back.
  const auto saved = parse_journal(journal());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, 7897);
  EXPECT_EQ(saved->snapshot.at("GNOME").windows, users_proxy());

  ASSERT_TRUE(restore_system_proxy_locked(manager_));
  EXPECT_EQ(settings_->services["GNOME"], users_proxy());
  EXPECT_EQ(settings_->services["KDE"], platform::ProxyConfig{});
  EXPECT_FALSE(manager_.current_port());
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

// At the second takeover GNOME already shows our proxy at 7897. Journalling that would lose the
// user's settings, so the old snapshot is carried over and only the port changes, to 7898, which
// ownership is then checked against.
TEST_F(TakeoverTest, TakingOverAgainAtAnotherPortJournalsThePreTakeoverSettings) {
  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  ASSERT_TRUE(enable_system_proxy(manager_, 7898));
  EXPECT_TRUE(own("GNOME", 7898));
  EXPECT_EQ(parse_journal(journal())->snapshot.at("GNOME").windows, users_proxy());
  EXPECT_EQ(parse_journal(journal())->port, 7898);
}

TEST_F(TakeoverTest, AFailedApplyRollsBackAndRemovesTheJournal) {
  // KDE refuses only loopback addresses, so it still accepts its old settings. The rollback can
  // finish, and the journal is no longer needed.
  settings_->refuse_loopback.insert("KDE");
  const auto taken = enable_system_proxy(manager_, 7897);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "KDE: Failed to set system proxy: write refused");
  EXPECT_EQ(settings_->services["GNOME"], users_proxy());
  EXPECT_FALSE(manager_.current_port());
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(TakeoverTest, AnIncompleteRollbackKeepsTheJournalForTheNextGiveBack) {
  // Here KDE refuses every write, the rollback's included. The journal has to stay, as it holds
  // the old settings for a later attempt.
  settings_->refuse_writes.insert("KDE");
  settings_->services["KDE"] = users_proxy();
  // GNOME is written, KDE refuses; the rollback then fails on KDE too.
  const auto taken = enable_system_proxy(manager_, 7897);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("; rollback incomplete: KDE: "), std::string::npos) << taken.error();
  EXPECT_TRUE(std::filesystem::exists(journal()));
  EXPECT_EQ(settings_->services["GNOME"], users_proxy()) << "the rollback reached GNOME";
}

// The flag is checked before anything is journalled or written, so a refusal leaves nothing to
// undo.
TEST_F(TakeoverTest, TheExitingFlagRefusesATakeover) {
  manager_.exiting = true;
  const auto taken = enable_system_proxy(manager_, 7897);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Application is exiting; system proxy not enabled");
  EXPECT_EQ(settings_->writes, 0);
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(TakeoverTest, GiveBackLeavesServicesSomeoneElseChangedAlone) {
  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  // All three endpoints are present but point at another host, so KDE is no longer ours. It is
  // skipped without an error, and the journal is still removed.
  const platform::ProxyConfig changed{3, "http=other:1;https=other:1;socks=other:1", "", "", {}};
  settings_->services["KDE"] = changed;
  ASSERT_TRUE(restore_system_proxy_locked(manager_));
  EXPECT_EQ(settings_->services["KDE"], changed);
  EXPECT_EQ(settings_->services["GNOME"], users_proxy());
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

// Such a file never becomes readable: it goes aside, and the next give-back finds no journal.
TEST_F(TakeoverTest, AJournalThatIsNotAJournalTouchesNothingAndIsSetAside) {
  const auto aside = dir_.path() / "sysproxy-journal.json.unreadable";
  // Valid JSON without fields, valid JSON of the wrong shape, and no JSON at all are treated
  // alike. Each pass writes the journal anew, since the one before was moved away.
  for (const char* content : {"{}", "[1,2,3]", "not json"}) {
    ASSERT_TRUE(platform::write_file_atomic(journal(), content));
    const auto restored = restore_system_proxy_locked(manager_);
    ASSERT_FALSE(restored) << content;
    EXPECT_EQ(restored.error(),
              "System proxy recovery journal could not be read; existing proxy settings left "
              "intact");
    EXPECT_EQ(settings_->writes, 0) << content;
    EXPECT_FALSE(std::filesystem::exists(journal())) << content;
    EXPECT_EQ(read_text(aside), content);
    // With no journal and no port remembered, giving back succeeds and writes nothing.
    EXPECT_TRUE(restore_system_proxy_locked(manager_)) << content;
    EXPECT_EQ(settings_->writes, 0) << content;
  }
}

// The manager still remembers port 7897, but the user's settings went with the journal. All that
// can be done is to switch our proxy off: flags become 1 and the server text stays.
TEST_F(TakeoverTest, NoJournalButAnEnabledPortSwitchesOurOwnProxyOff) {
  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  ASSERT_TRUE(platform::remove_file(journal()));
  ASSERT_TRUE(restore_system_proxy_locked(manager_));
  EXPECT_EQ(settings_->services["GNOME"].flags, 1u);
  EXPECT_NE(settings_->services["GNOME"].server.find("127.0.0.1:7897"), std::string::npos)
      << "direct, texts kept";
  EXPECT_FALSE(manager_.current_port());
}

// While TUN is on, the live settings are parked ones and the user's are in the TUN record. The
// takeover must journal the record, or giving back would restore the parked state.
TEST_F(TakeoverTest, TunAwareTakeOverRecordsTheSettingsFromBeforeTun) {
  SuspendedSysProxy record;
  record.snapshot["GNOME"] = snapshot_of(users_proxy());
  settings_->services["GNOME"] = platform::ProxyConfig{};
  ASSERT_TRUE(platform::write_file_atomic(manager_.tun_journal_path(),
                                          serialize_suspended_sysproxy(record)));
  ASSERT_TRUE(enable_system_proxy_tun_aware(manager_, 7897));
  EXPECT_EQ(parse_journal(journal())->snapshot, record.snapshot);
  EXPECT_FALSE(std::filesystem::exists(manager_.tun_journal_path()));
  EXPECT_TRUE(own("GNOME", 7897));

  // Now both files exist, each with its own account of the earlier settings. The takeover is
  // refused, so neither replaces the other.
  ASSERT_TRUE(platform::write_file_atomic(manager_.tun_journal_path(),
                                          serialize_suspended_sysproxy(record)));
  const auto refused = enable_system_proxy_tun_aware(manager_, 7897);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "System proxy recovery journal already exists; cannot take over proxy suspended by TUN");
}

TEST_F(TakeoverTest, TheBypassListFollowsALiveTakeoverOnlyWhereItIsStillOurs) {
  ASSERT_TRUE(apply_proxy_bypass(manager_, {"a.example"}));
  EXPECT_EQ(settings_->writes, 0) << "proxy off: only the list changes";
  EXPECT_EQ(manager_.copy_bypass_list(), (std::vector<std::string>{"a.example"}));

  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  // KDE stops being ours during the takeover, so the new list must reach GNOME only.
  settings_->services["KDE"] = users_proxy();
  ASSERT_TRUE(apply_proxy_bypass(manager_, {"b.example"}));
  EXPECT_NE(settings_->services["GNOME"].bypass.find("b.example"), std::string::npos);
  EXPECT_EQ(settings_->services["KDE"], users_proxy());

  settings_->refuse_writes.insert("GNOME");
  const auto refused = apply_proxy_bypass(manager_, {"c.example"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to update system proxy bypass list: GNOME: ", 0), 0u);
  // The refused list is not kept: the manager stays with b.example, the last list that was
  // applied.
  EXPECT_EQ(manager_.copy_bypass_list(), (std::vector<std::string>{"b.example"}));
}

TEST(TunJournal, ReadsWhatItWrites) {
  SuspendedSysProxy record;
  record.snapshot["GNOME"] = snapshot_of(users_proxy());
  record.journal = std::string("{}");
  record.enabled_port = 7897;
  const std::string bytes = serialize_suspended_sysproxy(record);
  // The journal is stored as byte numbers: "{" is 123 and "}" is 125. This keeps its exact bytes,
  // whatever they contain.
  EXPECT_NE(bytes.find("\"journal\":[123,125]"), std::string::npos);
  // An empty windows_suspended_from is left out of the text and reads back as empty.
  EXPECT_EQ(bytes.find("windows_suspended_from"), std::string::npos);
  EXPECT_EQ(parse_suspended_sysproxy(bytes).value(), record);
  // A record without its snapshot is refused, since there would be nothing to restore from.
  EXPECT_FALSE(parse_suspended_sysproxy(R"({"journal":null})"));
}

}  // namespace
}  // namespace korvalen::desktop
