// The configuration and monitor pages of the real korvalen-desktop under Xvfb, each driven the
// way a user drives it (real clicks and keystrokes) against the real backend with the test
// engine running as its core: an override saved and bound reaches the running configuration, a
// user rule added is listed and routed by the core, a snapshot restore brings the store back,
// the diagnosis shows its results, statistics follow traffic through the mixed port, the logs
// view follows the core's log stream at 100 lines a second and freezes under the pointer, and
// the connections view stays responsive with 1500 live connections. Each state is pictured
// (build/test-artifacts) once it is asserted on screen.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "tool_page_flows.h"

namespace korvalen::desktop::testing {
namespace {

class ToolsPagesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no pages";
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
  }

  void TearDown() override {
    if (session_ && HasFailure()) {
      picture("failure-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
      std::cerr << session_->output().substr(0, 20000) << "\n";
    }
    session_.reset();
    display_.reset();
  }

  // Starts the program with the test profile stored and the test engine (with `behaviour`) as
  // its core, and starts the core; the window shows its first page.
  void start(const Json& behaviour = Json::object()) {
    mixed_port_ = fresh_port();
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE, [&](const std::filesystem::path& home) {
          install_engine_in_home(home, behaviour);
          ASSERT_TRUE(store_test_profile_in_home(home, mixed_port_));
        });
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav') && "
                                   "!document.getElementById('kv-boot')"))
        << session_->output();
    ok("core_start");
    ASSERT_TRUE(eventually([&] { return ok("core_status")["state"] == "Running"; }))
        << session_->output();
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    if (!answer.starts_with("ok:")) return nullptr;
    return Json::parse(answer.substr(3), nullptr, false);
  }

  // Pictures the window once what is on screen has been drawn; toasts are dismissed first so
  // that the page shows under them.
  void picture(const std::string& state) {
    (void)session_->execute(
        "document.querySelectorAll('.kv-toast__close').forEach((b) => b.click()); return true;");
    (void)session_->wait_for(
        "document.getAnimations().every((a) => a.playState !== 'running' || "
        "a.effect.getTiming().iterations === Infinity)");
    ASSERT_TRUE(session_->wait_for_paint());
    const auto path = std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / ("tools-" + state + ".png");
    ASSERT_TRUE(session_->save_screenshot(path)) << state;
    std::cout << "page screenshot: " << path.string() << "\n";
  }

  std::uint16_t mixed_port_ = 0;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(ToolsPagesWindowTest, ASavedAndBoundOverrideReachesTheRunningConfiguration) {
  start();
  ASSERT_TRUE(save_override_through_page(*session_, "Keep alive", "Merge patch",
                                         "keep-alive-interval: 37"))
      << session_->output();
  EXPECT_FALSE(session_->execute("return Boolean(document.querySelector('.kv-ov__error'));")
                   ->get<bool>());
  picture("override-saved");
  const Json overrides = ok("list_overrides");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0]["content"], "keep-alive-interval: 37");
  EXPECT_EQ(overrides[0]["enabled"], true);
  EXPECT_EQ(ok("list_profiles")[0]["override_ids"], Json::array({overrides[0]["id"]}));
  EXPECT_NE(running_configuration(*session_).find("keep-alive-interval: 37"), std::string::npos)
      << running_configuration(*session_);
  EXPECT_EQ(ok("core_status")["state"], "Running");
}

TEST_F(ToolsPagesWindowTest, AUserRuleAddedOnThePageIsListedAndRoutedByTheCore) {
  start();
  ASSERT_TRUE(add_rule_through_page(*session_, "rule.example")) << session_->output();
  picture("user-rule-added");
  const Json rules = ok("user_rules_get")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["kind"], "DOMAIN");
  EXPECT_EQ(rules[0]["value"], "rule.example");
  EXPECT_EQ(rules[0]["target"], "DIRECT");
  EXPECT_NE(running_configuration(*session_).find("DOMAIN,rule.example,DIRECT"), std::string::npos)
      << running_configuration(*session_);
}

TEST_F(ToolsPagesWindowTest, RestoringASnapshotBringsTheStoreBack) {
  start();
  // Creating the override keeps the store as it was before as a snapshot.
  ASSERT_TRUE(create_override_through_page(*session_, "Short lived", "Merge patch"))
      << session_->output();
  ASSERT_EQ(ok("list_overrides").size(), 1u);
  ASSERT_TRUE(restore_snapshot_through_page(*session_, "1 profiles · 0 overrides"))
      << session_->output();
  picture("snapshot-restored");
  EXPECT_EQ(ok("list_overrides"), Json::array());
  EXPECT_EQ(ok("active_profile_id"), "p1");
  EXPECT_EQ(ok("core_status")["state"], "Running");
}

TEST_F(ToolsPagesWindowTest, TheDiagnosisShowsItsResults) {
  start();
  ASSERT_TRUE(run_diagnosis_through_page(*session_)) << session_->output();
  // Every check has its outcome on screen; the core, its controller, the configuration and the
  // mixed port pass (the others depend on the machine: its system proxy, its DNS, the internet).
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.kv-diag__mark.is-pending').length;"),
            Json(0));
  for (const char* check : {"core_running", "controller", "config_renders", "listener"}) {
    EXPECT_EQ(session_->execute("return document.querySelector('#kv-check-" + std::string(check) +
                                " .kv-diag__mark').className;"),
              Json("kv-diag__mark is-ok"))
        << check;
  }
  picture("diagnosis");
}

// A connection through the mixed port to a loopback server that sends `download` bytes for the
// `upload` bytes it reads, held open until the object goes, so that the core lists it with its
// counters while the statistics read them.
class HeldConnection {
 public:
  HeldConnection(std::uint16_t mixed_port, std::size_t upload, std::size_t download)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), client_(io_) {
    server_ = std::thread([this, upload, download] {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket peer(io_);
      acceptor_.accept(peer, error);
      if (error) return;
      std::string received(upload, '\0');
      boost::asio::read(peer, boost::asio::buffer(received), error);
      if (!error) boost::asio::write(peer, boost::asio::buffer(std::string(download, 'd')), error);
      std::unique_lock lock(mutex_);
      closing_.wait(lock, [this] { return done_; });
    });
    const std::string target = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    boost::system::error_code error;
    client_.connect({boost::asio::ip::make_address("127.0.0.1"), mixed_port}, error);
    if (error) return;
    boost::asio::write(client_, boost::asio::buffer("CONNECT " + target + " HTTP/1.1\r\nHost: " +
                                                    target + "\r\n\r\n"),
                       error);
    std::string head;
    boost::asio::read_until(client_, boost::asio::dynamic_buffer(head), "\r\n\r\n", error);
    if (error || head.find(" 200") == std::string::npos) return;
    const std::size_t extra = head.size() - (head.find("\r\n\r\n") + 4);
    boost::asio::write(client_, boost::asio::buffer(std::string(upload, 'u')), error);
    std::string answer(download - extra, '\0');
    boost::asio::read(client_, boost::asio::buffer(answer), error);
    relayed_ = !error;
  }
  ~HeldConnection() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    closing_.notify_all();
    // A server still waiting for its connection or its bytes is woken: the client goes, and a
    // connection of its own reaches a waiting accept.
    boost::system::error_code ignored;
    client_.close(ignored);
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    server_.join();
  }
  // Whether every byte went through both ways.
  bool relayed() const { return relayed_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket client_;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable closing_;
  bool done_ = false;
  bool relayed_ = false;
};

TEST_F(ToolsPagesWindowTest, StatisticsShowTrafficThroughTheMixedPort) {
  start();
  ASSERT_TRUE(open_page(*session_, "Monitor", "Stats")) << session_->output();
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-stats__line, .kv-stats__overview, .kv-state-block')"));
  HeldConnection connection(mixed_port_, 300'000, 2'000'000);
  ASSERT_TRUE(connection.relayed());
  // Once the backend has recorded the bytes, the user asks the page to read them again.
  ASSERT_TRUE(eventually([&] {
    return ok("traffic_stats", {{"days", 7}}).dump().find("127.0.0.1") != std::string::npos;
  }));
  ASSERT_TRUE(session_->click("button[aria-label=\"Refresh statistics\"]"));
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-stats__big')?.textContent.match(/^2\\.[0-9] M/) && "
      "[...document.querySelectorAll('.kv-stats__rank-name')].some((n) => n.textContent === '127.0.0.1')"))
      << session_->output();
  picture("statistics");
}

// The core logs 100 lines a second; the page follows the newest, keeps at most 500 rows on
// screen, keeps the reader's place while following is paused, and holds the rows still while
// the pointer rests on the list.
TEST_F(ToolsPagesWindowTest, TheLogsViewFollowsTheCoreAndFreezesUnderThePointer) {
  start({{"stream_interval_ms", 10},
         {"streams", {{"traffic", {{"interval_ms", 1000}}}, {"memory", {{"interval_ms", 1000}}}}},
         {"log_lines", Json::array({{{"level", "info"}, {"message", "tick from the core"}},
                                    {{"level", "warning"}, {"message", "tock from the core"}}})}});
  ASSERT_TRUE(open_page(*session_, "Monitor", "Logs")) << session_->output();
  const std::string rows = "document.querySelectorAll('.kv-logs__list [data-key]')";
  const std::string last_key = "Number(" + rows + "[" + rows + ".length - 1]?.dataset.key ?? -1)";
  ASSERT_TRUE(session_->wait_for(rows + ".length === 500")) << session_->output();
  // Following: the newest row keeps changing, the list stays at its bottom, never over 500 rows.
  const auto first = session_->execute("return " + last_key + ";");
  ASSERT_TRUE(first && first->is_number());
  EXPECT_TRUE(session_->wait_for(last_key + " > " + std::to_string(first->get<long>() + 50) +
                                 " && " + rows + ".length === 500"));
  EXPECT_TRUE(session_->wait_for(
      "(() => { const l = document.querySelector('.kv-logs__list'); "
      "return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"));
  EXPECT_TRUE(session_->execute("return document.body.innerText.includes('tick from the core') && "
                                "document.body.innerText.includes('tock from the core');")
                  ->get<bool>());
  picture("logs-following");

  // Following paused: the reader's place stays while lines keep arriving.
  ASSERT_TRUE(session_->click(button_with_text("Pause following"), "xpath"));
  ASSERT_TRUE(session_->execute("document.querySelector('.kv-logs__list').scrollTop = 300; return true;"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-logs__list').scrollTop === 300"));
  const auto paused_at = session_->execute("return " + last_key + ";");
  EXPECT_TRUE(session_->wait_for(last_key + " > " + std::to_string(paused_at->get<long>() + 50)));
  EXPECT_EQ(session_->execute("return document.querySelector('.kv-logs__list').scrollTop;"), Json(300));
  EXPECT_TRUE(session_->wait_for(rows + ".length === 500"));
  picture("logs-paused");

  // Following again goes to the newest line.
  ASSERT_TRUE(session_->click(button_with_text("Follow latest"), "xpath"));
  EXPECT_TRUE(session_->wait_for(
      "(() => { const l = document.querySelector('.kv-logs__list'); "
      "return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"));

  // The user clicks into the list to read it, so the pointer rests on the list: the rows stay,
  // while the backend logs on.
  ASSERT_TRUE(session_->click(".kv-logs__list .kv-logs__head"));
  const auto held = session_->execute("return " + last_key + ";");
  ASSERT_TRUE(held && held->is_number());
  // The backend writes every line it receives to the day's log file as well.
  const auto logged = [&] {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(session_->data_dir() / "logs", error)) {
      bytes += std::filesystem::file_size(file.path(), error);
    }
    return bytes;
  };
  const std::uintmax_t before = logged();
  // Fifty lines of at least 30 bytes each.
  ASSERT_TRUE(eventually([&] { return logged() > before + 1500; }));
  EXPECT_EQ(session_->execute("return " + last_key + ";"), held);
  picture("logs-held");

  // Done reading, the pointer leaves for the search field: the newest lines show again.
  ASSERT_TRUE(session_->click("#kv-log-search"));
  EXPECT_TRUE(session_->wait_for(last_key + " > " + std::to_string(held->get<long>() + 50)));
}

// 1500 connections at the core: the page shows the 1000 the stream carries, renders only the rows
// in view, and a scroll through the table lands on drawn rows (its time reported beside idle frames).
TEST_F(ToolsPagesWindowTest, TheConnectionsViewStaysResponsiveWith1500Connections) {
  start({{"connections", Json::array({{{"host", "many.example"}, {"destination_ip", "127.0.0.2"},
                                       {"process", "curl"}, {"process_path", "/usr/bin/curl"},
                                       {"upload", 10}, {"download", 20}, {"count", 1490}},
                                      {{"host", "few.example"}, {"destination_ip", "127.0.0.3"},
                                       {"process", "chrome"}, {"upload", 5}, {"download", 7},
                                       {"count", 10}}})}});
  ASSERT_TRUE(open_page(*session_, "Monitor", "Connections")) << session_->output();
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('.kv-conn__meta')?.textContent.startsWith('1500 connections (showing 1000)')"))
      << session_->output();
  EXPECT_LT(session_->execute("return document.querySelectorAll('.kv-conn__row').length;")->get<int>(), 60);
  picture("connections-1500");

  // A scroll to the middle of the table, measured until its rows are drawn, beside two idle
  // frames in the same page (the floor).
  const auto timing = session_->execute_async(R"(
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const scroller = document.querySelector('.kv-vtable');
    (async () => {
      let floor = 0, scroll = 0;
      for (let i = 0; i < 5; i++) {
        let t = performance.now(); await frames(); floor += performance.now() - t;
        t = performance.now();
        scroller.scrollTop = (i % 2 ? 0.2 : 0.6) * scroller.scrollHeight;
        await frames();
        const rows = scroller.querySelectorAll('.kv-conn__row');
        const top = scroller.getBoundingClientRect().top + 60;
        if (![...rows].some((r) => r.getBoundingClientRect().top <= top && r.getBoundingClientRect().bottom >= top)) { done(null); return; }
        scroll += performance.now() - t;
      }
      done([floor / 5, scroll / 5]);
    })();)");
  ASSERT_TRUE(timing && timing->is_array()) << (timing ? timing->dump() : "no answer");
  std::cout << "connections table: scroll drawn in " << (*timing)[1] << " ms, idle frames "
            << (*timing)[0] << " ms\n";
  // The figure is reported, not held to a limit: how fast frames are drawn depends on the
  // machine's load. That only the rows in view are drawn is checked above.
  picture("connections-scrolled");

  // A filter typed by the user narrows the table at once.
  ASSERT_TRUE(session_->type_into(".kv-conn input[type=search]", "chrome"));
  // Which 1000 of the 1500 the stream carries is the core's order: some of the ten are among them.
  EXPECT_TRUE(session_->wait_for(
      "document.querySelector('.kv-conn__meta').textContent.match(/^1500 connections \\(showing (10|[1-9])\\)/) && "
      "[...document.querySelectorAll('.kv-conn__row')].every((r) => r.textContent.includes('chrome'))"));
  picture("connections-filtered");
}

}  // namespace
}  // namespace korvalen::desktop::testing
