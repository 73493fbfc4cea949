// The service socket under load from a member of its group whose process runs from the path the
// service serves, so that it passes every check: its idle connections must not keep other
// callers waiting longer than the desktop waits for an answer.

#include <grp.h>

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/trusted_stage.h"
#include "flood_run.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;

[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"ServiceSocketFlood"},
    {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE, KORVALEN_SERVICE_FLOOD});

TEST(ServiceSocketFlood, AnswersOtherCallersWhileAMemberHoldsIdleConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  const auto member = nobody_user();
  if (!member) GTEST_SKIP() << "needs the user nobody and setpriv";
  const group* member_group = ::getgrgid(member->gid);
  ASSERT_NE(member_group, nullptr);
  const fs::path flood = flood_tool();
  KV_SERVICE_TRUSTS(flood, service_program(), test_engine());
  // The flood tool stands where the desktop stands: the member's connections pass the caller
  // check, and so do the probe's (root's).
  ServiceRun run(ServiceOptions{flood, member_group->gr_name, std::nullopt});
  ASSERT_TRUE(run.started());

  HeldLoad load(flood, {"hold-unix", run.socket_path().string(), "64"}, *member);
  ASSERT_TRUE(load.holding());
  const nlohmann::json probe =
      run_flood_tool(flood, {"probe-unix", run.socket_path().string(), "3"});
  const nlohmann::json held = load.stop();
  EXPECT_EQ(probe.value("answers", -1), 3)
      << "probe: " << probe.dump() << "\nheld: " << held.dump();
  // The desktop gives up after 15 s; an answer must come well within that.
  EXPECT_LT(probe.value("max_ms", 99999), 5000) << probe.dump();
}

}  // namespace
}  // namespace korvalen::service
