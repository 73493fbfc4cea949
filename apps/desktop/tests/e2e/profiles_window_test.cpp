// The profile and override commands of the real korvalen-desktop under Xvfb, through the page's
// bridge: a subscription imported from a loopback server is listed with its traffic, bad
// subscriptions, shared text and files answer a clear error and store nothing, and a script override
// that loops records the budget text without losing anything. With the test engine as the core:
// a switch reloads the running core, a switch whose render fails is rolled back with nothing lost,
// and removing the active profile moves the core to the next one or, for the last, stops it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "controller/controller_client.h"
#include "engine/core_descriptor.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/store_schema.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// A profile with one node, one group and one rule. The loopback server gives it for ordinary
// targets, and the script test imports it directly as text.
constexpr const char* kClash =
    "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: pw}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [HK-01]}\n"
    "rules:\n  - MATCH,Proxy\n";

// Binary mode writes the bytes unchanged, invalid UTF-8 included. The stream is a temporary, so
// the file is flushed and closed when the statement ends, before a command reads it.
void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProfilesWindowTest : public ::testing::Test {
 protected:
  // A skip or fatal failure here keeps gtest from running the test body, so the tests use session_
  // without checking it for null.
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    // SetUp runs on the fully constructed fixture, so this call reaches a derived class's
    // prepare(); the same call from the base constructor would not.
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
        [this](const std::filesystem::path& home) { prepare(home); });
    ASSERT_TRUE(session_->started()) << session_->output();
    // Commands travel through the page's bridge, so no test may start before both the document and
    // window.__korvalen exist.
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
    // Targets are compared whole, query included, so "/sub/office.yaml?token=1" matches none of
    // the special cases and gets the valid profile. "/page" answers 200 on purpose: it has to be
    // refused for its content, not its status.
    server_.set_handler([](const Request& request) {
      if (request.target == "/missing") return Response::text(404, "gone");
      if (request.target == "/page") return Response::text(200, "<!DOCTYPE html><p>login</p>");
      // 11 << 20 is 11,534,336 bytes. They are all '#', which YAML reads as one long comment.
      if (request.target == "/huge") return Response::text(200, std::string(11 << 20, '#'));
      Response response = Response::text(200, kClash);
      // The import test expects these four numbers back, as integers, in the listed profile's
      // traffic.
      response.headers.push_back(
          {"subscription-userinfo", "upload=10; download=20; total=1000; expire=1900000000"});
      return response;
    });
  }
  // The program draws on the display, so it has to end first. After a skip the pointers may still
  // be null, and reset() then does nothing.
  void TearDown() override {
    session_.reset();
    display_.reset();
  }

  // Files the program finds in its temporary home when it starts.
  virtual void prepare(const std::filesystem::path&) {}

  // Sends a command and parses what follows the "ok:" prefix, so "ok:[]" gives an empty array. Any
  // other answer records a non-fatal failure and gives null. Null is also a valid result
  // ("ok:null"), so the recorded failure is what tells the two apart.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    if (!answer.starts_with("ok:")) return nullptr;
    return Json::parse(answer.substr(3));
  }
  // Gives everything after the first colon, still encoded as JSON: error:"network: x" comes back
  // as "network: x" with its quotes, which is why the expected texts contain them. An answer
  // without a colon is returned whole, since npos + 1 is 0.
  std::string error(const std::string& command, const Json& args) {
    const std::string answer = session_->invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("error:")) << command << ": " << answer;
    return answer.substr(answer.find(':') + 1);
  }

  // Declared first and so destroyed last: the server outlives the program that may still be asking
  // it for something.
  LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<DesktopSession> session_;
};

// Each refusal leaves the store as it was, so one check for an empty list after all of them covers
// every bad source. The valid import comes last because it ends that state.
TEST_F(ProfilesWindowTest, ImportsAreListedAndBadSourcesStoreNothing) {
  for (const std::string& source :
       {server_.url("/missing"), server_.url("/page"), server_.url("/huge"),
        std::string("ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#ok\nvmess://broken!!\n")}) {
    // The fourth source is not an address but two lines of share links, the second of them broken;
    // it has to fail with the same prefix as the downloads.
    const std::string text = error("import_profile_url", {{"url", source}, {"name", nullptr}});
    EXPECT_TRUE(text.starts_with("\"network: ")) << source.substr(0, 40) << " -> " << text;
  }
  EXPECT_NE(error("import_profile_url", {{"url", server_.url("/missing")}}).find("HTTP 404"),
            std::string::npos);
  const auto binary = session_->home() / "binary.yaml";
  // The byte 0xff cannot occur in UTF-8. A hex escape takes in every hex digit that follows it, so
  // the character after \xff must not be one; here it is an escaped quote.
  write_text_file(binary, "proxies:\n  - {name: \"a\xff\", type: direct}\n");
  // dump() encodes the expected text as a JSON string, the form error() returns, and escapes
  // whatever the path needs.
  EXPECT_EQ(error("import_profile_file", {{"path", binary.string()}}),
            Json("Failed to read file " + binary.string() + ": file is not valid UTF-8").dump());
  EXPECT_EQ(ok("list_profiles"), Json::array());

  // No name is passed, so the profile is named after the last part of the address's path, without
  // the query.
  const Json added = ok("import_profile_url", {{"url", server_.url("/sub/office.yaml?token=1")}});
  EXPECT_EQ(added["name"], "office.yaml");
  const Json listed = ok("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["traffic"],
            Json({{"upload", 10}, {"download", 20}, {"total", 1000}, {"expire", 1900000000}}));
  // The first stored profile becomes active without a switch command; the core tests below rely on
  // this too.
  EXPECT_EQ(ok("active_profile_id"), added["id"]);
  EXPECT_EQ(ok("profile_statuses")[0]["id"], added["id"]);
}

// A file that is not UTF-8 dropped on the page is refused as import_profile_file refuses it: the
// page hands its bytes over unchanged.
TEST_F(ProfilesWindowTest, ADroppedFileThatIsNotUtf8IsRefused) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no profiles page";
  const std::string refusal = "Failed to read file binary.yaml: file is not valid UTF-8";
  // Counts the error notices in the history whose details are exactly the refusal. Missing fields
  // fall back to an empty string, so other kinds of notice are passed over.
  const auto refusals = [&] {
    std::size_t count = 0;
    for (const Json& notice : ok("notification_snapshot").value("history", Json::array())) {
      if (notice.value("kind", "") == "error" && notice.value("details", "") == refusal) ++count;
    }
    return count;
  };
  // Polls until the count reaches the expected number or time runs out, then demands equality:
  // with 1 expected, a count of 2 ends the loop but still fails.
  const auto wait_for_refusals = [&](std::size_t expected) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline && refusals() < expected) {
      std::this_thread::sleep_for(50ms);
    }
    return refusals() == expected;
  };
  // The page has to be rendered before the event below is sent, or nothing would be listening for
  // it.
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')"))
      << session_->output();
  ASSERT_TRUE(session_->execute(
      "window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'profiles' })); return true;"));
  // Dropped on the page; a file chosen in the picker is read the same way (the page's unit test:
  // the driver does not reach the hidden file input).
  ASSERT_TRUE(session_->execute(
      "const file = new File([new Uint8Array([0x70, 0x72, 0x6f, 0x78, 0x69, 0x65, 0x73, 0x3a, "
      "0x20, 0x61, 0xff, 0x0a])], 'binary.yaml');"
      "const data = new DataTransfer(); data.items.add(file);"
      "window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, cancelable: true }));"
      "return true;"));
  // The drop is handled after the script returns. Waiting for the notice first gives the empty
  // list below its meaning, since the list is also empty before the file is handled.
  EXPECT_TRUE(wait_for_refusals(1)) << ok("notification_snapshot").dump();
  EXPECT_EQ(ok("list_profiles"), Json::array());
  for (const Json& notice : ok("notification_snapshot").value("history", Json::array())) {
    EXPECT_NE(notice.value("kind", ""), "success") << notice.dump();
  }
}

TEST_F(ProfilesWindowTest, ALoopingScriptOverrideRecordsTheBudgetText) {
  const Json added = ok("import_profile_content", {{"name", "local"}, {"content", kClash}});
  const Json script = ok("create_override", {{"name", "loop"}, {"kind", "script"}});
  // The override was created without content, so the script is supplied in this second step.
  ok("update_override", {{"id", script["id"]},
                         {"content", "function main(config) { for (;;) {} }"},
                         {"name", nullptr}});
  ok("toggle_override_binding",
     {{"profileId", added["id"]}, {"overrideId", script["id"]}, {"enabled", true}});
  // The command itself answers with a count; the reason is kept on the override, where it is read
  // next.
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
  // The failed validation must not undo the binding made above.
  EXPECT_EQ(ok("list_profiles")[0]["override_ids"], Json::array({script["id"]}));
  ok("remove_profile", {{"id", added["id"]}});
  EXPECT_EQ(ok("list_profiles"), Json::array());
  EXPECT_EQ(ok("active_profile_id"), nullptr);
}

// A profile whose only group is `group`, so that the core's groups tell which profile it runs.
std::string profile_with_group(const std::string& group) {
  // "Home" gives a group Home and the rule MATCH,Home; both must carry the same name or the rule
  // would point at no group. The name goes into the YAML unquoted, so it must be a plain word
  // without commas or braces.
  return "proxies:\n  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: "
         "aes-128-gcm, password: pw}\nproxy-groups:\n  - {name: " +
         group + ", type: select, proxies: [HK-01]}\nrules:\n  - MATCH," + group + "\n";
}

// The same window with the test engine installed as the core, on a mixed port of its own.
class ProfilesCoreWindowTest : public ProfilesWindowTest {
 protected:
  // Writes the store before the program's first start, so the program loads it as its own. A
  // failed ASSERT leaves just this function, but gtest then does not run the test body.
  void prepare(const std::filesystem::path& home) override {
    install_engine_in_home(home);
    store::StoreSchema store = store::default_store();
    store.engine.mixed_port = fresh_port();
    // The dialog test finds buttons by their English text.
    store.ui.lang = "en";
    const auto text = store::serialize_store(store);
    ASSERT_TRUE(text);
    ASSERT_TRUE(platform::ensure_dir(data_dir_in(home)));
    ASSERT_TRUE(platform::write_file_atomic(data_dir_in(home) / "store.json", *text));
  }

  std::filesystem::path runtime() const { return session_->data_dir() / "runtime"; }

  // The running core's groups, asked from its controller with the secret the program recorded;
  // empty when no core answers.
  std::set<std::string> served_groups() {
    // Read anew on each call, so that the answer comes from the core recorded at that moment.
    const auto descriptor = read_core_descriptor(runtime());
    if (!descriptor) return {};
    const LoopbackControllerClient client(ControllerEndpoint{descriptor->port, descriptor->secret});
    const auto answer = client.send("GET", "/proxies");
    if (!answer || answer->status != 200) return {};
    // With exceptions off, a malformed body gives a discarded value, which is not an object and so
    // leads to the empty set.
    const Json proxies = Json::parse(answer->body, nullptr, false);
    std::set<std::string> groups;
    if (!proxies.is_object() || !proxies["proxies"].is_object()) return groups;
    for (const auto& [name, proxy] : proxies["proxies"].items()) {
      // An entry with an "all" list is a group; the node HK-01 has none. For the profile "Home"
      // the result is therefore {"Home"}.
      if (proxy.is_object() && proxy.contains("all") && name != "GLOBAL") groups.insert(name);
    }
    return groups;
  }

  std::string core_phase() { return ok("core_status").value("state", std::string()); }

  // Checks every 50 ms and gives false once the deadline passes. The condition runs on the test's
  // own thread, so it may send commands.
  bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Collects the events the program sends the page, in place of the page's own listener (the
  // bridge has one sink: the app's is taken with its first render, so that is waited for).
  void record_events() {
    // The placeholder page has no navigation bar, so waiting for one there would run into the
    // deadline.
    if (kWebUiEmbedded) {
      ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')"))
          << session_->output();
    }
    // Events sent before this call are not in the list, so it has to come before the action under
    // test. The array keeps the order of arrival.
    ASSERT_TRUE(session_->execute(
        "window.__events = []; window.__korvalen.subscribe((event, payload) => "
        "window.__events.push([event, payload])); return true;"));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> seen;
    const auto value = session_->execute("return window.__events;");
    // A failed script or a result that is not an array counts as no events. Payloads stay JSON
    // text, so an id keeps its quotes.
    for (const Json& event : value && value->is_array() ? *value : Json::array()) {
      seen.emplace_back(event[0].get<std::string>(), event[1].get<std::string>());
    }
    return seen;
  }

  // Adds a profile holding `content` and gives its id.
  std::string add(const std::string& name, const std::string& content) {
    return ok("import_profile_content", {{"name", name}, {"content", content}})["id"];
  }

  // The wait is needed because the tests ask the core's controller for its groups straight
  // afterwards.
  void start_core() {
    ok("core_start");
    ASSERT_TRUE(wait_until([&] { return core_phase() == "Running"; })) << session_->output();
  }
};

// Three profiles tell the outcomes apart: the first added is active, the second renders, and the
// third has a script that throws. After the failed switch the state must be that of Office, not of
// Home.
TEST_F(ProfilesCoreWindowTest, ASwitchReloadsTheCoreAndAFailedRenderLosesNothing) {
  const std::string home = add("home", profile_with_group("Home"));
  const std::string office = add("office", profile_with_group("Office"));
  const std::string broken = add("broken", profile_with_group("Broken"));
  const Json script = ok("create_override", {{"name", "throws"}, {"kind", "script"}});
  ok("update_override", {{"id", script["id"]},
                         {"content", "function main(config) { throw new Error('no'); }"},
                         {"name", nullptr}});
  // Bound to this one profile, so the other two render without the script.
  ok("toggle_override_binding",
     {{"profileId", broken}, {"overrideId", script["id"]}, {"enabled", true}});
  ASSERT_EQ(ok("active_profile_id"), home);
  start_core();
  ASSERT_EQ(served_groups(), std::set<std::string>{"Home"});
  // Kept so that the process id can be compared later: the same id means that the core was
  // reloaded in place.
  const auto core = read_core_descriptor(runtime());
  ASSERT_TRUE(core);

  EXPECT_EQ(ok("set_active_profile", {{"id", office}}), nullptr);
  // Asked without waiting: the command may answer only once the core serves the new profile.
  EXPECT_EQ(served_groups(), std::set<std::string>{"Office"});
  EXPECT_EQ(read_core_descriptor(runtime())->pid, core->pid) << "reloaded, not restarted";
  EXPECT_NE(read_text(runtime() / "core-decision.log").find("config change: HotReload"),
            std::string::npos);

  // Taken after the successful switch, so that the comparisons below show any byte the failed one
  // changed in the store or the core's configuration.
  const std::string stored = read_text(session_->data_dir() / "store.json");
  const std::string running = read_text(runtime() / "config.yaml");
  const std::string refused = error("set_active_profile", {{"id", broken}});
  EXPECT_TRUE(refused.starts_with("\"Switch failed; restored previous state: Override failed: "))
      << refused;
  EXPECT_EQ(read_text(session_->data_dir() / "store.json"), stored);
  EXPECT_EQ(read_text(runtime() / "config.yaml"), running);
  EXPECT_EQ(ok("active_profile_id"), office);
  EXPECT_EQ(core_phase(), "Running");
  EXPECT_EQ(read_core_descriptor(runtime())->pid, core->pid);
  EXPECT_EQ(served_groups(), std::set<std::string>{"Office"});
  EXPECT_EQ(ok("list_profiles").size(), 3u);
}

// The core has to follow the active profile through both removals, and the page has to be told of
// each. Recording starts once the core runs, so its start is not among the events.
TEST_F(ProfilesCoreWindowTest, RemovingTheActiveProfileMovesTheCoreAndTheLastStopsIt) {
  const std::string first = add("first", profile_with_group("First"));
  const std::string second = add("second", profile_with_group("Second"));
  start_core();
  ASSERT_EQ(served_groups(), std::set<std::string>{"First"});
  record_events();

  EXPECT_EQ(ok("remove_profile", {{"id", first}}), nullptr);
  EXPECT_EQ(ok("active_profile_id"), second);
  EXPECT_EQ(served_groups(), std::set<std::string>{"Second"});
  EXPECT_EQ(core_phase(), "Running");
  // Encoded twice: the payload is the id as JSON text, quotes included, and the outer dump() turns
  // that text into a JavaScript string literal. An id abc becomes "\"abc\"".
  ASSERT_TRUE(session_->wait_for(
      "window.__events.some(([e, p]) => e === 'profile://switched' && p === " +
      Json(Json(second).dump()).dump() + ")"));

  // Read before the removal, because the process id is needed after the core has stopped.
  const auto core = read_core_descriptor(runtime());
  ASSERT_TRUE(core);
  EXPECT_EQ(ok("remove_profile", {{"id", second}}), nullptr);
  EXPECT_EQ(ok("list_profiles"), Json::array());
  EXPECT_EQ(ok("active_profile_id"), nullptr);
  EXPECT_EQ(core_phase(), "Stopped");
  // An ended process keeps its /proc entry until it is reaped, so this also fails for a core left
  // as a zombie.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(core->pid)));
  // The page learns that the core stopped, and then that no profile is left.
  ASSERT_TRUE(session_->wait_for(
      "window.__events.some(([e, p]) => e === 'profile://switched' && p === '\"\"')"));
  // Fetched after the wait above, so the last event is certain to be in the list.
  const auto seen = events();
  const auto stopped = std::find_if(seen.begin(), seen.end(), [](const auto& event) {
    return event.first == "core://status" &&
           Json::parse(event.second, nullptr, false).value("state", "") == "Stopped";
  });
  const auto emptied = std::find(seen.begin(), seen.end(),
                                 std::pair<std::string, std::string>{"profile://switched", "\"\""});
  // Compares positions. If no Stopped event was seen, its position is the size of the list, which
  // is not below any found one, so the check fails then too.
  EXPECT_LT(stopped - seen.begin(), emptied - seen.begin()) << Json(seen).dump();
}

TEST_F(ProfilesCoreWindowTest, ASubscriptionAddedThroughTheImportDialog) {
  if (!kWebUiEmbedded) GTEST_SKIP() << "the placeholder page has no profiles page";
  ASSERT_TRUE(session_->wait_for("document.querySelector('.kv-primary-nav')")) << session_->output();
  ASSERT_TRUE(session_->execute(
      "window.dispatchEvent(new CustomEvent('kv:goto', { detail: 'profiles' })); return true;"));
  ASSERT_TRUE(session_->click_text("button", "Add subscription")) << session_->output();
  // True once an Import button exists and is enabled. Each click below waits for it, since a click
  // on a disabled button does nothing.
  const std::string import_enabled =
      "[...document.querySelectorAll('button')].some((b) => b.textContent.includes('＋ Import') "
      "&& !b.disabled)";

  // A source that answers 404: the page's notice tells why, and nothing is stored.
  ASSERT_TRUE(session_->type_into("#profile-url", server_.url("/missing")));
  ASSERT_TRUE(session_->wait_for(import_enabled));
  ASSERT_TRUE(session_->click_text("button", "＋ Import"));
  // The status is looked for in the notice's details, so they are opened first.
  ASSERT_TRUE(session_->click_text("button", "Details")) << session_->output();
  EXPECT_TRUE(session_->wait_for("document.body.textContent.includes('HTTP 404')"))
      << session_->execute("return document.body.innerText;").value_or(Json()).dump();
  EXPECT_EQ(ok("list_profiles"), Json::array());

  // The dialog stays open after the failure, so the second address goes into the same field.
  ASSERT_TRUE(session_->type_into("#profile-url", server_.url("/sub/office.yaml")));
  ASSERT_TRUE(session_->wait_for(import_enabled));
  ASSERT_TRUE(session_->click_text("button", "＋ Import"));
  // Success shows in two ways: the dialog's field is gone and the list on the page names the
  // profile.
  EXPECT_TRUE(session_->wait_for("!document.querySelector('#profile-url') && "
                                 "document.querySelector('.kv-profiles').textContent.includes("
                                 "'office.yaml')"))
      << session_->output();
  // One entry, not two: the refused address left nothing behind.
  const Json listed = ok("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "office.yaml");
}

}  // namespace
}  // namespace korvalen::desktop::testing
