// The profile and override commands of the real korvalen-desktop under Xvfb, through the page's
// bridge: a subscription imported from a loopback server is listed with its traffic, bad
// subscriptions, shared text and files answer a clear error and store nothing, and a script override
// that loops records the budget text without losing anything.

#include <gtest/gtest.h>

#include <fstream>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "webdriver_session.h"

namespace korvalen::desktop::testing {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

constexpr const char* kClash =
    "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [HK-01]}\n"
    "rules:\n  - MATCH,Proxy\n";

void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProfilesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    session_ = std::make_unique<DesktopSession>(display_->display(), KORVALEN_DESKTOP_EXECUTABLE);
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
    server_.set_handler([](const Request& request) {
      if (request.target == "/missing") return Response::text(404, "gone");
      if (request.target == "/page") return Response::text(200, "<!DOCTYPE html><p>login</p>");
      if (request.target == "/huge") return Response::text(200, std::string(11 << 20, '#'));
      Response response = Response::text(200, kClash);
      response.headers.push_back(
          {"subscription-userinfo", "upload=10; download=20; total=1000; expire=1900000000"});
      return response;
    });
  }
  void TearDown() override {
    session_.reset();
    display_.reset();
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    if (!answer.starts_with("ok:")) return nullptr;
    return Json::parse(answer.substr(3));
  }
  std::string error(const std::string& command, const Json& args) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("error:")) << command << ": " << answer;
    return answer.substr(answer.find(':') + 1);
  }

  LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(ProfilesWindowTest, ImportsAreListedAndBadSourcesStoreNothing) {
  for (const std::string& source :
       {server_.url("/missing"), server_.url("/page"), server_.url("/huge"),
        std::string("ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#ok\nvmess://broken!!\n")}) {
    const std::string text = error("import_profile_url", {{"url", source}, {"name", nullptr}});
    EXPECT_TRUE(text.starts_with("\"network: ")) << source.substr(0, 40) << " -> " << text;
  }
  EXPECT_NE(error("import_profile_url", {{"url", server_.url("/missing")}}).find("HTTP 404"),
            std::string::npos);
  const auto binary = session_->home() / "binary.yaml";
  write_text_file(binary, "proxies:\n  - {name: \"a\xff\", type: direct}\n");
  EXPECT_EQ(error("import_profile_file", {{"path", binary.string()}}),
            Json("Failed to read file " + binary.string() + ": file is not valid UTF-8").dump());
  EXPECT_EQ(ok("list_profiles"), Json::array());

  const Json added = ok("import_profile_url", {{"url", server_.url("/sub/office.yaml?token=1")}});
  EXPECT_EQ(added["name"], "office.yaml");
  const Json listed = ok("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["traffic"],
            Json({{"upload", 10}, {"download", 20}, {"total", 1000}, {"expire", 1900000000}}));
  EXPECT_EQ(ok("active_profile_id"), added["id"]);
  EXPECT_EQ(ok("profile_statuses")[0]["id"], added["id"]);
}

TEST_F(ProfilesWindowTest, ALoopingScriptOverrideRecordsTheBudgetText) {
  const Json added = ok("import_profile_content", {{"name", "local"}, {"content", kClash}});
  const Json script = ok("create_override", {{"name", "loop"}, {"kind", "script"}});
  ok("update_override", {{"id", script["id"]},
                         {"content", "function main(config) { for (;;) {} }"},
                         {"name", nullptr}});
  ok("toggle_override_binding",
     {{"profileId", added["id"]}, {"overrideId", script["id"]}, {"enabled", true}});
  EXPECT_EQ(error("validate_overrides", Json::object()), "\"1 override(s) failed validation\"");
  const Json overrides = ok("list_overrides");
  ASSERT_EQ(overrides.size(), 1u);
  // The worker's loop watchdog, or on a loaded machine the run's 5 s deadline, stops it.
  const std::string recorded = overrides[0].value("last_error", "");
  EXPECT_TRUE(recorded ==
                  "Script exceeded execution budget (input/loop/recursion/memory/output limit) "
                  "and was terminated" ||
              recorded == "Execution timed out (5s); script terminated")
      << recorded;
  EXPECT_EQ(ok("list_profiles")[0]["override_ids"], Json::array({script["id"]}));
  ok("remove_profile", {{"id", added["id"]}});
  EXPECT_EQ(ok("list_profiles"), Json::array());
  EXPECT_EQ(ok("active_profile_id"), nullptr);
}

}  // namespace
}  // namespace korvalen::desktop::testing
