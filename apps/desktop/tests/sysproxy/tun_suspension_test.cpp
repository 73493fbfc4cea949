// Parking the system proxy for TUN capture and giving it back, on proxy settings kept in memory.

#include "sysproxy/tun_suspension.h"

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "fake_proxy_settings.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

platform::ProxyConfig users_proxy() {
  return {3, "http=proxy.corp:3128;https=proxy.corp:3128", "corp.example", "", {}};
}

// Parks two services for TUN, setting them to direct, and gives them back, comparing the result
// with a copy of the first settings. The parked record is both returned and written to the TUN
// journal; it holds the old settings and, if our own proxy was on, that takeover's journal and
// port. Giving back reads the record and removes the file once it succeeds. Most tests therefore
// check three things together: the settings, the two journal files and the manager's port.
class TunSuspensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    settings_->services["GNOME"] = users_proxy();
    // KDE is direct from the start but has a bypass text, so a restore that brought back only the
    // flags would be noticed.
    settings_->services["KDE"] = platform::ProxyConfig{1, "", "kde.example", "", {}};
    // Copied only after both services are filled in, as every exact restore is compared with it.
    original_ = settings_->services;
  }
  void TearDown() override { store::set_message_language(""); }
  fs::path tun_journal() const { return manager_.tun_journal_path(); }
  // Looks at the flags alone; server and bypass texts may remain in a parked service.
  bool all_direct() const {
    for (const auto& [name, config] : settings_->services) {
      if (config.flags != platform::kProxyFlagDirect) return false;
    }
    return true;
  }
  bool own(const std::string& service, std::uint16_t port) {
    return is_own_proxy_snapshot(snapshot_of(settings_->services[service]), port);
  }
  // The suspension on these settings, which always have something to park.
  Result<SuspendedSysProxy, std::string> suspend() {
    auto parked = suspend_system_proxy_for_tun(manager_);
    if (!parked) return unexpected(std::move(parked).error());
    if (!*parked) return unexpected(std::string("nothing was parked"));
    return std::move(**parked);
  }
  // Holds the operation lock for the whole call. With true, the settings from before our takeover
  // come back, and a missing record is fine. With false, the state at suspension comes back, our
  // proxy included; this route parses the TUN journal itself, so a readable one must exist.
  ProxyResult give_back(bool to_before_takeover) {
    auto operation = manager_.operation_lock.lock();
    if (to_before_takeover) return restore_tun_suspended_proxy(manager_);
    auto record = parse_suspended_sysproxy(read_text(tun_journal()));
    return restore_after_tun(manager_, std::move(record).value(), false);
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  SysProxyManager manager_{dir_.path() / "sysproxy-journal.json", {}, settings_};
  std::map<std::string, platform::ProxyConfig, std::less<>> original_;
};

// With our proxy off the record carries neither journal nor port, so giving back must not create a
// takeover: no journal file and no current port afterwards.
TEST_F(TunSuspensionTest, ParkedWhileOwnProxyIsOffAndGivenBackExactly) {
  const auto record = suspend();
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(all_direct());
  EXPECT_FALSE(record->journal);
  EXPECT_FALSE(record->enabled_port);
  EXPECT_EQ(parse_suspended_sysproxy(read_text(tun_journal())).value(), *record);
  EXPECT_EQ(read_text(tun_journal()).find("windows_suspended_from"), std::string::npos);

  ASSERT_TRUE(give_back(false));
  EXPECT_EQ(settings_->services, original_);
  EXPECT_FALSE(fs::exists(tun_journal()));
  EXPECT_FALSE(fs::exists(manager_.journal_path));
  EXPECT_FALSE(manager_.current_port());
  EXPECT_TRUE(give_back(true)) << "nothing parked: nothing to do";
}

TEST_F(TunSuspensionTest, OwnProxyComesBackWithItsJournalOrTheSettingsFromBeforeIt) {
  for (const bool to_before_takeover : {false, true}) {
    SCOPED_TRACE(to_before_takeover ? "give back" : "restore");
    // Each pass starts from the first settings, as the pass before has changed them.
    settings_->services = original_;
    ASSERT_TRUE(enable_system_proxy(manager_, 7897));
    const std::string journal_bytes = read_text(manager_.journal_path);
    const auto record = suspend();
    ASSERT_TRUE(record) << record.error();
    // The takeover's journal travels inside the record byte for byte while its file is removed,
    // which lets the restore below write back an identical file.
    EXPECT_EQ(record->journal, journal_bytes);
    EXPECT_EQ(record->enabled_port, 7897);
    EXPECT_TRUE(all_direct());
    EXPECT_FALSE(fs::exists(manager_.journal_path));
    EXPECT_FALSE(manager_.current_port());

    ASSERT_TRUE(give_back(to_before_takeover));
    EXPECT_FALSE(fs::exists(tun_journal()));
    if (to_before_takeover) {
      EXPECT_EQ(settings_->services, original_);
      EXPECT_FALSE(fs::exists(manager_.journal_path));
      EXPECT_FALSE(manager_.current_port());
    } else {
      EXPECT_TRUE(own("GNOME", 7897) && own("KDE", 7897));
      EXPECT_EQ(read_text(manager_.journal_path), journal_bytes);
      EXPECT_EQ(manager_.current_port(), 7897);
      // Ends the takeover that was just brought back, so that the next pass begins with no journal
      // and no port.
      ASSERT_TRUE(restore_system_proxy_locked(manager_));
    }
  }
}

// The second suspension parks KDE again but must keep the first record. Recording the settings
// anew would store parked values as if they were the user's.
TEST_F(TunSuspensionTest, ASecondSuspensionReusesTheRecordAndUserChangesAreLeftAlone) {
  const auto first = suspend();
  ASSERT_TRUE(first);
  const std::string bytes = read_text(tun_journal());
  settings_->services["KDE"].flags = 3;  // something switched KDE away from direct
  const auto second = suspend();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(all_direct());
  EXPECT_EQ(read_text(tun_journal()), bytes);

  // GNOME is no longer in its parked state, so giving back leaves the new choice alone, while KDE,
  // still parked, is restored.
  const platform::ProxyConfig users_new{3, "http=elsewhere:8080", "", "", {}};
  settings_->services["GNOME"] = users_new;
  ASSERT_TRUE(give_back(false));
  EXPECT_EQ(settings_->services["GNOME"], users_new);
  EXPECT_EQ(settings_->services["KDE"], original_["KDE"]);
  EXPECT_FALSE(fs::exists(tun_journal()));
}

TEST_F(TunSuspensionTest, FailuresKeepTheJournalForTheNextAttempt) {
  // KDE is written even though it is already direct, so the refusal strikes twice, in the
  // suspension and in its rollback, and the message names both.
  settings_->refuse_writes.insert("KDE");
  const auto refused = suspend();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to suspend system proxy: KDE: Failed to set system proxy: write refused; "
            "rollback incomplete: KDE: Failed to set system proxy: write refused");
  EXPECT_TRUE(fs::exists(tun_journal())) << "kept after an incomplete rollback";
  settings_->refuse_writes.clear();
  ASSERT_TRUE(suspend());
  // A service that cannot be read cannot be checked for changes, so giving back stops with an
  // error and keeps the record for another try.
  settings_->refuse_reads.insert("GNOME");
  EXPECT_EQ(give_back(false).error(), "GNOME: Failed to read system proxy settings: read refused");
  EXPECT_TRUE(fs::exists(tun_journal()));
  settings_->refuse_reads.clear();
  ASSERT_TRUE(give_back(false));
  EXPECT_EQ(settings_->services, original_);
}

TEST_F(TunSuspensionTest, SwitchingOwnProxyOffUnderTunParksTheSettingsFromBeforeIt) {
  // With our proxy off the call must do nothing, so the count has to stay the same and no TUN
  // journal may appear.
  const int writes = settings_->writes;
  ASSERT_TRUE(disable_system_proxy_tun_aware(manager_)) << "own proxy off: nothing to do";
  EXPECT_EQ(settings_->writes, writes);
  EXPECT_FALSE(fs::exists(tun_journal()));

  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  ASSERT_TRUE(disable_system_proxy_tun_aware(manager_));
  EXPECT_TRUE(all_direct());
  EXPECT_FALSE(fs::exists(manager_.journal_path));
  EXPECT_FALSE(manager_.current_port());
  const auto record = parse_suspended_sysproxy(read_text(tun_journal())).value();
  // Both services are listed as suspended from our proxy, while no port is recorded: a later
  // give-back leads to the user's settings and not to our proxy.
  EXPECT_EQ(record.windows_suspended_from.size(), 2u);
  EXPECT_FALSE(record.enabled_port);

  ASSERT_TRUE(give_back(true));
  EXPECT_EQ(settings_->services, original_);
  EXPECT_FALSE(fs::exists(tun_journal()));
}

TEST_F(TunSuspensionTest, SwitchingOffUnderTunKeepsAnExistingTunJournalByteForByte) {
  ASSERT_TRUE(suspend());
  const std::string bytes = read_text(tun_journal());
  // Puts the settings back by hand and takes over again with the TUN journal still on disk.
  // Switching off must then park the services without rewriting that older record.
  settings_->services = original_;
  ASSERT_TRUE(enable_system_proxy(manager_, 7897));
  ASSERT_TRUE(disable_system_proxy_tun_aware(manager_));
  EXPECT_EQ(read_text(tun_journal()), bytes);
  EXPECT_TRUE(all_direct());
}

}  // namespace
}  // namespace korvalen::desktop
