/*
 * Tests what has to be in place before an engine is launched: valid geo data, a reduced
 * environment, the right arguments and a log line without secrets. The download tests run the real
 * download code against a loopback server, whose handler decides what each of three source paths
 * returns, and then look at the runtime directory and the log in it. The remaining tests call
 * functions on plain values or single files, with sizes and cuts chosen at the edge of a rule.
 */
#include "engine/direct_launch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "engine_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::geo_bytes;
using testing::read_text;
using testing::TempDir;
using testing::write_file;

// The cases below fill these fields by position, so their order matters. `marked` says whether the
// generated bytes carry the metadata marker, and `valid` is the expected verdict.
struct ValidityCase {
  std::string name;
  std::string file_name;
  std::size_t size;
  bool marked;
  bool valid;
};

class GeoFileValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(GeoFileValidity, ChecksSizeAndTheMetadataMarker) {
  TempDir dir;
  const ValidityCase& c = GetParam();
  const auto path = dir.path() / c.file_name;
  write_file(path, geo_bytes(c.size, c.marked));
  // The minimum follows the file name: 4,000,000 bytes for geoip.metadb and 500,000 otherwise. A
  // file of exactly the minimum passes and one byte less fails.
  const std::uint64_t minimum = c.file_name == "geoip.metadb" ? 4'000'000 : 500'000;
  EXPECT_EQ(geo_file_is_valid(c.file_name, path, minimum), c.valid);
}

// The marker counts for geoip.metadb alone: the unmarked geosite.dat of 500,000 bytes is valid,
// while the unmarked database of full size is not. The `name` of a case becomes part of the test's
// name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, GeoFileValidity,
    ::testing::Values(ValidityCase{"MetadbAtMinimum", "geoip.metadb", 4'000'000, true, true},
                      ValidityCase{"MetadbOneByteShort", "geoip.metadb", 3'999'999, true, false},
                      ValidityCase{"MetadbWithoutMarker", "geoip.metadb", 4'000'000, false, false},
                      ValidityCase{"GeositeAtMinimum", "geosite.dat", 500'000, false, true},
                      ValidityCase{"GeositeOneByteShort", "geosite.dat", 499'999, false, false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(GeoFileValidityMissing, AMissingFileIsInvalid) {
  TempDir dir;
  // The minimum of 1 leaves the absence of the file as the reason for refusal.
  EXPECT_FALSE(geo_file_is_valid("geosite.dat", dir.path() / "geosite.dat", 1));
}

// Geo data served by the loopback server: the addresses are its paths.
class LoopbackGeoSource final : public GeoDataSource {
 public:
  // Keeps a reference, so the server must outlive the source and whatever manager shares it.
  explicit LoopbackGeoSource(const LoopbackServer& server) : server_(server) {}
  std::vector<std::string> addresses(std::string_view file_name) const override {
    const std::string name(file_name);
    // The order of this list is the order of attempts, and the path prefix lets a handler tell
    // which source is being asked.
    return {server_.url("/one/" + name), server_.url("/two/" + name),
            server_.url("/three/" + name)};
  }

 private:
  const LoopbackServer& server_;
};

// Gives each test a manager whose geo sources point at the fixture's own server. `server_` is
// declared before `manager_` and so is destroyed after it, which keeps the source's reference
// valid. English is set because the tests compare error texts.
class GeoDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    std::filesystem::create_directories(runtime_);
    StartSettings settings = testing::test_start_settings(dir_.path());
    settings.geo_source = std::make_shared<LoopbackGeoSource>(server_);
    manager_ = new_engine_manager(dir_.path() / "mihomo", runtime_, std::move(settings));
  }
  void TearDown() override { store::set_message_language(""); }

  TempDir dir_;
  std::filesystem::path runtime_ = dir_.path() / "runtime";
  LoopbackServer server_;
  std::shared_ptr<EngineManager> manager_;
};

TEST_F(GeoDownload, TriesTheSourcesInOrderAndInstallsTheFirstGoodFile) {
  const std::string good = geo_bytes(4'000'000, true);
  // The first source fails by its status. The second answers 200 with enough bytes but no marker,
  // so it passes the transfer and fails the check on the content. Only the third may be installed.
  server_.set_handler([&](const Request& request) {
    if (request.target.starts_with("/one/")) return Response::text(404, "gone");
    if (request.target.starts_with("/two/"))
      return Response::text(200, geo_bytes(4'000'000, false));
    return Response::text(200, good);
  });
  ASSERT_TRUE(download_geo_file(*manager_, kGeoDataFiles[0]).has_value());
  EXPECT_EQ(read_text(runtime_ / "geoip.metadb"), good);
  // The download goes to a part file first, and none may be left once the file has its final name.
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "geoip.part"));
  EXPECT_EQ(testing::file_mode(runtime_ / "geoip.metadb"), 0600u);
  const std::string log = read_text(runtime_ / "core-stdio.log");
  EXPECT_NE(
      log.find("[korvalen] Downloading geoip.metadb from " + server_.url("/one/geoip.metadb")),
      std::string::npos);
  EXPECT_NE(log.find("[korvalen] Downloaded geoip.metadb (4000000 bytes)\n"), std::string::npos);
}

// mihomo's geo files are fetched for mihomo alone: a sing-box start asks for none of them, so an
// offline machine starts sing-box.
TEST_F(GeoDownload, ASingBoxStartFetchesNothing) {
  int asked = 0;
  server_.set_handler([&](const Request&) {
    ++asked;
    return Response::text(503, "offline");
  });
  // The fixture's manager is for mihomo, so sing-box needs one of its own, with the same sources
  // and runtime directory.
  StartSettings settings = testing::test_start_settings(dir_.path());
  settings.geo_source = std::make_shared<LoopbackGeoSource>(server_);
  const auto singbox = new_engine_manager(dir_.path() / "sing-box", runtime_, std::move(settings));
  EXPECT_TRUE(prepare_geo_data(singbox));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "geoip.metadb"));
  // The counterpart that gives the zero above its meaning: with the same server, mihomo does ask,
  // and fails on the 503 answers.
  EXPECT_FALSE(prepare_geo_data(manager_)) << "mihomo cannot start without its GeoIP database";
  EXPECT_GT(asked, 0);
}

TEST_F(GeoDownload, AllSourcesFailingReportsOnlyTheLastError) {
  // The first two sources fail with 503 and the last with a body of 9 bytes, so the expected
  // message shows that an earlier error is replaced by the later one.
  server_.set_handler([](const Request& request) {
    if (request.target.starts_with("/three/")) return Response::text(200, "too small");
    return Response::text(503, "busy");
  });
  auto result = download_geo_file(*manager_, kGeoDataFiles[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "All sources failed: " + server_.url("/three/geosite.dat") +
                                ": downloaded file failed sanity check");
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "geosite.part"));
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "geosite.dat"));
}

TEST_F(GeoDownload, ABodyOverTheCapIsTooLarge) {
  // One byte more than 64 MiB. Geosite data needs no marker, so this body would pass the size
  // minimum, and only the upper limit can refuse it.
  const std::string huge(64 * 1024 * 1024 + 1, 'x');
  server_.set_handler([&](const Request& request) {
    if (!request.target.starts_with("/three/")) return Response::text(404, "");
    return Response::text(200, huge);
  });
  auto result = download_geo_file(*manager_, kGeoDataFiles[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "All sources failed: " + server_.url("/three/geosite.dat") +
                                ": downloaded file is too large");
}

TEST_F(GeoDownload, ARefusedReplacementIsReportedAndNothingIsKilled) {
  // Every source returns a valid file, so the download itself succeeds and the failure comes from
  // putting the file in place.
  server_.set_handler(
      [](const Request&) { return Response::text(200, geo_bytes(500'000, false)); });
  // A core of ours holds the runtime directory; the destination cannot be replaced.
  const auto engine = testing::install_test_engine(dir_.path() / "bin", "mihomo");
  write_file(dir_.path() / "bin" / "leftover.yaml", "mixed-port: 0\n");
  platform::SpawnRequest request;
  request.executable = engine;
  request.arguments = {"-d", runtime_.string(), "-f",
                       (dir_.path() / "bin" / "leftover.yaml").string()};
  auto leftover = platform::spawn_process(request);
  ASSERT_TRUE(leftover.has_value());
  // A directory that is not empty stands at the destination, and a file cannot be renamed over it,
  // whatever the user's rights.
  std::filesystem::create_directories(runtime_ / "geosite.dat" / "held");

  auto result = download_geo_file(*manager_, kGeoDataFiles[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().starts_with("cannot replace " + (runtime_ / "geosite.dat").string() + ": "))
      << result.error();
  EXPECT_EQ(read_text(runtime_ / "core-stdio.log").find("occupied"), std::string::npos);
  // An empty status means the process is still running: the failed replacement did not end it,
  // although it runs on the same runtime directory.
  EXPECT_FALSE(leftover->try_wait().value().has_value());
}

TEST_F(GeoDownload, APermissionRefusedRenameIsReported) {
  // Root is not held back by directory permissions, so the rename would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in any directory";
  server_.set_handler(
      [](const Request&) { return Response::text(200, geo_bytes(500'000, false)); });
  // The part file can be written, but the directory takes no new names.
  write_file(runtime_ / "geosite.part", "");
  // Without write permission on the directory no entry can be added or renamed, but the part file
  // created beforehand can still be opened and written. The failure is thus put off to the rename.
  std::filesystem::permissions(
      runtime_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto result = download_geo_file(*manager_, kGeoDataFiles[1]);
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and the
  // temporary directory could then not be emptied.
  std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("cannot replace ")) << result.error();
  EXPECT_EQ(read_text(runtime_ / "core-stdio.log").find("occupied"), std::string::npos);
}

TEST(CoreEnvironment, KeepsOnlyWhatAnEngineNeeds) {
  // Names are compared whole, so PATHX does not pass for PATH, while both LC_ variables are kept.
  // An entry without "=" is dropped, as are the proxy, preload and engine override variables.
  const std::vector<std::string> inherited = {"PATH=/usr/bin",
                                              "HOME=/home/u",
                                              "LANG=de_DE.UTF-8",
                                              "LC_ALL=C.UTF-8",
                                              "LC_TIME=en_GB",
                                              "TZ=Europe/Berlin",
                                              "SSL_CERT_FILE=/etc/ssl/certs/ca.pem",
                                              "SSL_CERT_DIR=/etc/ssl/certs",
                                              "CLASH_CONFIG_STRING=bWl4ZWQtcG9ydDogMQ==",
                                              "CLASH_OVERRIDE_SECRET=x",
                                              "CLASH_OVERRIDE_EXTERNAL_CONTROLLER=0.0.0.0:1",
                                              "CLASH_HOME_DIR=/tmp",
                                              "CLICOLOR_FORCE=1",
                                              "HTTP_PROXY=http://127.0.0.1:1",
                                              "LD_PRELOAD=/tmp/x.so",
                                              "PATHX=1",
                                              "XDG_CONFIG_HOME=/c",
                                              "malformed"};
  // The kept entries stay unchanged and in their inherited order.
  EXPECT_EQ(core_environment(inherited),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LANG=de_DE.UTF-8",
                                      "LC_ALL=C.UTF-8", "LC_TIME=en_GB", "TZ=Europe/Berlin",
                                      "SSL_CERT_FILE=/etc/ssl/certs/ca.pem",
                                      "SSL_CERT_DIR=/etc/ssl/certs"}));
}

TEST(EngineArguments, SingBoxRunsWithoutColour) {
  // The file name of the binary decides which form is built. Sing-box takes a `run` command and an
  // uppercase -D for the directory, mihomo neither.
  EXPECT_EQ(engine_arguments("/d/sing-box", "/d/runtime", "/d/runtime/config.yaml"),
            (std::vector<std::string>{"run", "-D", "/d/runtime", "-c", "/d/runtime/config.yaml",
                                      "--disable-color"}));
  EXPECT_EQ(engine_arguments("/d/mihomo", "/d/runtime", "/d/runtime/config.yaml"),
            (std::vector<std::string>{"-d", "/d/runtime", "-f", "/d/runtime/config.yaml"}));
}

TEST(LoggableConfigHead, NeitherTheSecretNorACredentialReachesTheLog) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // A profile that opens with its own controller keys keeps them at the head after the merge.
  const std::string head = loggable_config_head("secret: " + secret + "\nport: 7890\n", secret, 48);
  EXPECT_EQ(head.find("0123456789"), std::string::npos) << head;
  EXPECT_NE(head.find("[redacted]"), std::string::npos) << head;
  // A secret that straddles the cut is redacted whole, not half shown.
  const std::string cut = loggable_config_head("mode: rule\nx: " + secret, secret, 20);
  EXPECT_EQ(cut.find("0123"), std::string::npos) << cut;
  // The password ends at byte 38, inside the head of 48. It is not the secret passed in, so it has
  // to be recognised as a credential by itself.
  const std::string credential =
      loggable_config_head("proxies:\n- {name: a, password: hunter2}\n", secret, 48);
  EXPECT_EQ(credential.find("hunter2"), std::string::npos) << credential;
  // Text with nothing to hide is only cut, here to exactly 12 bytes, the space included.
  EXPECT_EQ(loggable_config_head("mixed-port: 7890\nmode: rule\n", secret, 12), "mixed-port: ");
}

}  // namespace
}  // namespace korvalen::desktop
