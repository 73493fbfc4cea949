// The script worker through the real korvalen-script-worker executable, as the parent starts it.

#include "script_worker/script_worker.h"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korvalen/json/json_writer.h"
#include "korvalen/overrides/override_apply.h"
#include "korvalen/overrides/script_protocol.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unnamed_file.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"
#include "script_worker/budget_allocator.h"

#include <nlohmann/json.hpp>

namespace korvalen::desktop {
namespace {

using overrides::ScriptErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExecutable = KORVALEN_SCRIPT_WORKER_EXECUTABLE;

// A deadline far beyond every limit of the worker: a "budget" answer can only come from the
// worker itself, never from the parent running out of time.
constexpr std::chrono::seconds kGenerousDeadline{60};

// The keys are out of alphabetical order at each level, so that a script which changes nothing
// still shows the sorting of the answer.
constexpr std::string_view kConfig =
    "port: 7890\n"
    "mode: rule\n"
    "dns:\n"
    "  nameserver: [1.1.1.1]\n"
    "  enable: true\n"
    "proxies:\n"
    "  - {name: b, type: ss, server: example.org, port: 443}\n";

// Goes through the parent's own code, which starts the executable and interprets its answer. Of a
// failure only the kind is kept, which is what the tests compare.
Result<std::string, ScriptErrorKind> run(std::string_view script,
                                         std::string_view config = kConfig) {
  auto result = overrides::run_script_override(script, config, Clock::now() + kGenerousDeadline,
                                               std::string(kExecutable));
  if (!result) return unexpected(result.error().kind());
  return std::move(*result);
}

ScriptErrorKind failure(std::string_view script, std::string_view config = kConfig) {
  auto result = run(script, config);
  // The message is evaluated only when the expectation fails, that is when there is a value to
  // print. The test is then already marked as failed, and the Runtime returned below merely gives
  // the caller something to compare.
  EXPECT_FALSE(result) << "succeeded with:\n" << *result;
  return result ? ScriptErrorKind::Runtime : result.error();
}

struct RawRun {
  platform::ExitStatus status;
  std::string output;
};

// Starts the worker directly with `request` as its standard input.
RawRun run_raw(std::string_view request, std::vector<std::string> arguments = {"--script-worker"}) {
  // Standard input and output are files, not pipes: the whole request is written before the start
  // and the output is read after the end, so neither side can block on a full pipe.
  auto directory = platform::PrivateDirectory::create(platform::system_temp_directory());
  EXPECT_TRUE(directory);
  auto input = platform::create_unnamed_file(directory->path());
  auto output = platform::create_unnamed_file(directory->path());
  EXPECT_TRUE(input && output);
  EXPECT_TRUE(platform::write_all(input->get(), request));
  // The child inherits the file offset together with the descriptor. Without the rewind it would
  // start reading behind the request and see an empty input.
  EXPECT_TRUE(platform::rewind_file(input->get()));
  platform::SpawnRequest spawn;
  spawn.executable = std::string(kExecutable);
  spawn.arguments = std::move(arguments);
  spawn.environment = platform::inherited_environment();
  platform::set_environment_entry(spawn.environment, "Malloc", "1");
  spawn.descriptors = {{0, input->get()}, {1, output->get()}};
  auto child = platform::spawn_process(spawn);
  EXPECT_TRUE(child) << child.error().to_string();
  auto status = child->wait_until(Clock::now() + kGenerousDeadline);
  // Two things are checked: that waiting worked, and that the worker ended before the deadline.
  // Both are needed before the status may be read below, where a placeholder stands in otherwise.
  EXPECT_TRUE(status && *status) << "the worker did not end";
  // Reads from position 0 explicitly, because the worker's writes have moved the offset that both
  // processes share.
  return {status && *status ? **status : platform::ExitStatus::killed_by(0),
          *platform::read_at(output->get(), 0, overrides::MAX_WORKER_OUTPUT_BYTES)};
}

// The message language is one setting for the whole process. It is fixed to English because the
// last test compares a display text word by word, and it is set again after each test.
class ScriptWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language("zh"); }
};

TEST_F(ScriptWorkerTest, ReturningTheArgumentSortsEveryMappingsKeys) {
  auto result = run("function main(config) { return config }");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            "dns:\n"
            "  enable: true\n"
            "  nameserver:\n"
            "    - '1.1.1.1'\n"
            "mode: rule\n"
            "port: 7890\n"
            "proxies:\n"
            "  - name: b\n"
            "    port: 443\n"
            "    server: example.org\n"
            "    type: ss\n");
}

TEST_F(ScriptWorkerTest, ScriptChangesTheConfiguration) {
  // The property set to undefined leaves no trace in the expected text, since JSON.stringify drops
  // such properties. The only proxy is named b, so the filter leaves an empty sequence, which is
  // kept and written as [].
  auto result =
      run("function main(config) {\n"
          "  config.rules = ['MATCH,DIRECT'];\n"
          "  config.proxies = config.proxies.filter(p => p.name !== 'b');\n"
          "  delete config.dns;\n"
          "  config.skipped = undefined;\n"
          "  return config;\n"
          "}");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "mode: rule\nport: 7890\nproxies: []\nrules:\n  - MATCH,DIRECT\n");
}

TEST_F(ScriptWorkerTest, ModernSyntaxWorks) {
  // The configuration has four top-level keys; taking port out leaves three in rest, hence keys:
  // 3. The label comes from the separate call with {port: 1}, not from the configuration's 7890.
  // The big integers are compared inside the script because JSON.stringify throws on a BigInt.
  auto result =
      run("const pick = ({port, ...rest}) => ({port, keys: Object.keys(rest).length});\n"
          "let label = `port ${pick({port: 1}).port}`;\n"
          "class Counter { #n = 0; bump() { return ++this.#n; } }\n"
          "function main(config) {\n"
          "  const names = [...config.proxies.map(p => p.name), 'c'];\n"
          "  return { ...pick(config), label, names, missing: config.nothing?.deep ?? 'none',\n"
          "           counted: new Counter().bump(), big: 2n ** 64n === 18446744073709551616n };\n"
          "}");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            "big: true\ncounted: 1\nkeys: 3\nlabel: port 1\nmissing: none\nnames:\n  - b\n  - c\n"
            "port: 7890\n");
}

TEST_F(ScriptWorkerTest, AsyncMainGivesAnEmptyMapping) {
  // An async main returns a promise, and nobody waits for it. A promise has no enumerable
  // properties of its own, so JSON.stringify turns it into {}, which counts as an object whatever
  // the promise would later give.
  auto result = run("async function main(config) { return config }");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "{}\n");
  result = run("const main = async (config) => { await null; return config; };");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "{}\n");
}

TEST_F(ScriptWorkerTest, AnythingButAnObjectIsNotObject) {
  // JSON.stringify gives a string for null, numbers, arrays, strings and booleans, so that the
  // result is an object has to be told from the JSON itself. For a missing return value and for a
  // function it gives undefined, which is no string at all.
  EXPECT_EQ(failure("function main(c) { return null }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { return 42 }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { return [c] }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { return 'text' }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { return true }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { }"), ScriptErrorKind::NotObject);
  EXPECT_EQ(failure("function main(c) { return () => 1 }"), ScriptErrorKind::NotObject);
}

TEST_F(ScriptWorkerTest, ScriptErrorsAreRuntime) {
  // Without a main the wrapper's own call throws a ReferenceError.
  EXPECT_EQ(failure("function notMain(c) { return c }"), ScriptErrorKind::Runtime);
  // The open brace takes in the wrapper's closing lines, so the whole program fails to parse.
  EXPECT_EQ(failure("function main(c) { return c"), ScriptErrorKind::Runtime);
  EXPECT_EQ(failure("function main(c) { throw new Error('no') }"), ScriptErrorKind::Runtime);
  // The script itself succeeds here; it is JSON.stringify that throws on the cycle, and that
  // counts as a script error too.
  EXPECT_EQ(failure("function main(c) { c.self = c; return c }"), ScriptErrorKind::Runtime);
  // Reading the name of the thrown value throws again. The worker has to survive this second
  // exception while it classifies the first.
  EXPECT_EQ(failure("function main(c) { throw {get name() { throw 1 }} }"),
            ScriptErrorKind::Runtime);
}

TEST_F(ScriptWorkerTest, AnEndlessLoopEndsWithTheWorkersBudget) {
  // Stopped by the worker's CPU watchdog ("budget"), not by the parent's deadline ("timeout").
  EXPECT_EQ(failure("function main(c) { for (;;) {} }"), ScriptErrorKind::Budget);
  EXPECT_EQ(failure("function main(c) { let i = 0; while (true) { i++; } }"),
            ScriptErrorKind::Budget);
  // The worker answers by itself and ends normally.
  const RawRun raw =
      run_raw(overrides::script_request_json("function main(c) { for (;;) {} }", "a: 1\n"));
  // Running out of CPU time is a regular answer: the worker still writes its result line and exits
  // with 0, unlike the memory budget, which ends the process with its own exit code.
  EXPECT_EQ(raw.status, platform::ExitStatus::exited(0));
  EXPECT_EQ(raw.output, "\nKORVALEN_SCRIPT_RESULT {\"kind\":\"budget\",\"ok\":false}\n");
}

TEST_F(ScriptWorkerTest, UnboundedRecursionEndsWithTheWorkersBudget) {
  // The addition after the call keeps it from being a tail call. The arrow function below does end
  // in a call, but it is not strict code, and only strict code may reuse the stack frame. Both
  // therefore use up the stack.
  EXPECT_EQ(failure("function main(c) { function f(n) { return f(n + 1) + 1 } return f(0) }"),
            ScriptErrorKind::Budget);
  EXPECT_EQ(failure("const main = (c) => main(c);"), ScriptErrorKind::Budget);
}

TEST_F(ScriptWorkerTest, DroppedAllocationsStillSpendTheMemoryBudget) {
  if (!budget_allocator_installed()) {
    GTEST_SKIP() << "sanitizer build: the sanitizer owns malloc, so the worker has no budget";
  }
  // The loop asks for 4096 strings of 1 MiB, 4 GiB in all against a budget of 512 MiB, although
  // each string is unreachable after its pass. The budget is hit because the allocator counts what
  // was requested over the whole run and takes nothing off for freed blocks.
  constexpr std::string_view kScript =
      "function main(c) {\n"
      "  for (let i = 0; i < 4096; i++) { let s = 'x'.repeat(1024 * 1024); s = s + 'y'; }\n"
      "  return c;\n"
      "}";
  const RawRun raw = run_raw(overrides::script_request_json(kScript, "a: 1\n"));
  // The allocator ends the process in the middle of the script, so there is no result line and the
  // exit code is the only sign. The last check shows that the parent turns this code into the
  // Budget kind.
  EXPECT_EQ(raw.status, platform::ExitStatus::exited(overrides::BUDGET_EXIT_CODE));
  EXPECT_EQ(raw.output, "");
  EXPECT_EQ(failure(kScript), ScriptErrorKind::Budget);
}

TEST_F(ScriptWorkerTest, MemoryTheEngineMapsItselfIsCapped) {
  if (!budget_allocator_installed()) {
    GTEST_SKIP() << "sanitizer build: no address-space cap next to the sanitizer's shadow memory";
  }
  // Only 8 bytes are in use, but the buffer may grow to 2 ** 32 bytes, so the engine reserves up
  // to 4 GiB of address space. Such a mapping does not pass through malloc and is invisible to the
  // allocator's count; the address-space cap has to stop it.
  EXPECT_EQ(failure("function main(c) { new ArrayBuffer(8, {maxByteLength: 2 ** 32}); return c }"),
            ScriptErrorKind::Budget);
}

TEST_F(ScriptWorkerTest, ScriptSeesNoHostObjects) {
  // The in operator also finds a name whose value is undefined, so the empty list means that these
  // names do not exist at all, which a typeof check could not show.
  auto result =
      run("function main(c) {\n"
          "  const names = ['console', 'WebAssembly', 'print', 'load', 'readFile', 'require',\n"
          "                 'fetch', 'XMLHttpRequest', 'process', 'Deno', 'setTimeout', '$vm'];\n"
          "  return {present: names.filter(n => n in globalThis)};\n"
          "}");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "present: []\n");
}

TEST_F(ScriptWorkerTest, ConfigurationsJsonCannotHoldAreJsonFailures) {
  // Three different obstacles: two documents in one text, a sequence used as a mapping key, which
  // JSON cannot express, and a flow sequence that is never closed.
  EXPECT_EQ(failure("function main(c) { return c }", "a: 1\n---\nb: 2\n"), ScriptErrorKind::Json);
  EXPECT_EQ(failure("function main(c) { return c }", "? [1, 2]\n: value\n"), ScriptErrorKind::Json);
  EXPECT_EQ(failure("function main(c) { return c }", "a: [1\n"), ScriptErrorKind::Json);
}

TEST_F(ScriptWorkerTest, ConfigurationTextReachesTheScriptExactly) {
  // Quotes, backslashes, control characters, NUL before a digit, separators, format characters
  // and astral characters all pass through the program's string literal unchanged.
  const std::string value = std::string("q\" b\\ t\t cr\r lf\n nul") + '\0' + "1 " + '\0' +
                            " c\x01\x7f ls\u2028 ps\u2029 zw\u200b bom\ufeff 🇭🇰 ü";
  // The configuration is written as JSON, which the YAML reader accepts, so the project's JSON
  // writer does the escaping of the difficult characters.
  std::string config = "{\"v\":";
  json::append_json_string(config, value);
  config += "}";
  // A raw DEL is JSON but not YAML, whose reader reads the configuration: escape it.
  config.replace(config.find('\x7f'), 1, "\\u007f");
  auto result = run("function main(c) { return {v: c.v, n: c.v.length} }", config);
  ASSERT_TRUE(result);
  // The answer is parsed instead of compared as text, so the test does not depend on how the YAML
  // writer quotes or escapes the value.
  auto document = yaml::read_yaml(*result);
  ASSERT_TRUE(document) << *result;
  ASSERT_NE(document->find("v"), nullptr);
  EXPECT_EQ(document->find("v")->as_string(), value);
  // Counting code points would give 50, because the flag consists of two code points with two
  // units each.
  EXPECT_EQ(document->find("n")->as_uint(), 52u);  // UTF-16 units: the flag takes four
}

TEST_F(ScriptWorkerTest, AnswersWithOneLineAfterALineFeed) {
  const RawRun raw =
      run_raw(overrides::script_request_json("function main(c) { return c }", "b: 1\na: 2\n"));
  EXPECT_EQ(raw.status, platform::ExitStatus::exited(0));
  // The leading line feed puts the marker at the start of a line even if something was printed
  // before it without a line end.
  EXPECT_EQ(raw.output, "\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"a: 2\\nb: 1\\n\"}\n");
}

TEST_F(ScriptWorkerTest, FurtherArgumentsChangeNothing) {
  const RawRun raw =
      run_raw(overrides::script_request_json("function main(c) { return c }", "b: 1\n"),
              {"--script-worker", "--other", "x"});
  EXPECT_EQ(raw.status, platform::ExitStatus::exited(0));
  EXPECT_EQ(raw.output, "\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"b: 1\\n\"}\n");
}

TEST_F(ScriptWorkerTest, RefusesBrokenRequests) {
  // A request that is no JSON, lacks a field, has a field of the wrong type or is no object gets
  // the json kind. The byte 0xFF, which cannot occur in UTF-8, and a script one byte over its
  // limit get the budget kind instead.
  EXPECT_NE(run_raw("not json").output.find("{\"kind\":\"json\",\"ok\":false}"), std::string::npos);
  EXPECT_NE(run_raw("{\"script\":\"s\"}").output.find("\"kind\":\"json\""), std::string::npos);
  EXPECT_NE(run_raw("{\"script\":1,\"config\":\"a\"}").output.find("\"kind\":\"json\""),
            std::string::npos);
  EXPECT_NE(run_raw("[]").output.find("\"kind\":\"json\""), std::string::npos);
  EXPECT_NE(run_raw("{\"script\":\"\xff\",\"config\":\"\"}").output.find("\"kind\":\"budget\""),
            std::string::npos);
  const std::string long_script(overrides::MAX_SCRIPT_BYTES + 1, ' ');
  EXPECT_NE(run_raw(overrides::script_request_json(long_script, "a: 1"))
                .output.find("\"kind\":\"budget\""),
            std::string::npos);
}

TEST_F(ScriptWorkerTest, InputIsReadUpToItsLimit) {
  // Exactly at the limit the request is read (JSON allows the padding); one byte more is
  // refused before it is parsed.
  std::string request = overrides::script_request_json("function main(c) { return c }", "a: 1\n");
  // The subtraction is unsigned, so the request must be shorter than the limit; otherwise it would
  // wrap to a huge count. The padding follows the closing brace, where JSON allows spaces.
  request.append(overrides::MAX_WORKER_INPUT_BYTES - request.size(), ' ');
  EXPECT_NE(run_raw(request).output.find("{\"ok\":true"), std::string::npos);
  request.push_back(' ');
  EXPECT_NE(run_raw(request).output.find("\"kind\":\"budget\""), std::string::npos);
}

// A profile of `nodes` proxies as the YAML writer writes it, so that the identity script gives
// back exactly the same text.
std::string large_profile(std::size_t nodes) {
  nlohmann::json proxies = nlohmann::json::array();
  for (std::size_t i = 0; i < nodes; ++i) {
    // The port stays between 10000 and 59999; i = 50000 starts again at 10000. The order of the
    // fields here does not matter, because nlohmann::json keeps object keys sorted, which is also
    // the order of the worker's answer.
    proxies.push_back({{"name", "🇭🇰 香港 " + std::to_string(i) + " | 专线"},
                       {"type", "vmess"},
                       {"server", "n" + std::to_string(i) + ".example.net"},
                       {"port", 10000 + i % 50000},
                       {"uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                       {"alterId", 0},
                       {"cipher", "auto"},
                       {"udp", true},
                       {"skip-cert-verify", false}});
  }
  return yaml::write_yaml(nlohmann::json{{"mixed-port", 7890}, {"proxies", proxies}}).value();
}

TEST_F(ScriptWorkerTest, AnIdentityScriptOnAConfigurationJustUnderTheLimitAnswers) {
  if (!budget_allocator_installed()) {
    GTEST_SKIP() << "sanitizer build: no memory budget to check, and 8 MiB take minutes there";
  }
  // The configuration's reading and the answer's writing are the worker's own work; only the
  // script's evaluation spends the memory budget.
  std::size_t nodes = 10'000;
  std::string config = large_profile(nodes);
  // Scales the node count by the ratio of the wanted size, 32 KiB under the limit, to the measured
  // size, multiplying first so that the integer division loses little. The estimate can come out
  // too large: nodes from 10000 on have a fifth digit in both name and server. The loop below then
  // takes off 100 nodes at a time.
  nodes = nodes * (overrides::MAX_CONFIG_BYTES - 32 * 1024) / config.size();
  while ((config = large_profile(nodes)).size() > overrides::MAX_CONFIG_BYTES) nodes -= 100;
  // Makes sure that the loop did not shrink the profile so far that the test no longer comes near
  // the limit.
  ASSERT_GT(config.size(), overrides::MAX_CONFIG_BYTES - 256 * 1024);
  auto result = run("function main(c){return c}", config);
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  // EXPECT_EQ would print both texts on a mismatch, and they are megabytes long.
  EXPECT_TRUE(*result == config);
}

TEST_F(ScriptWorkerTest, TheWorkerRunsOnlyForItsParent) {
  platform::SpawnRequest spawn;
  // No argument is given, unlike in run_raw, which passes --script-worker. The program must then
  // refuse with exit code 2 instead of waiting for a request.
  spawn.executable = std::string(kExecutable);
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(child->wait().value(), platform::ExitStatus::exited(2));
}

TEST_F(ScriptWorkerTest, OverridesRunThroughTheProgramWithDisplayTexts) {
  // Takes the route of a stored override: the NotObject kind of the worker becomes a sentence for
  // the user, in the language chosen in SetUp.
  auto result = overrides::apply_one_override(
      store::OverrideKind::Script, "function main(c) { return 1 }", kConfig,
      Clock::now() + kGenerousDeadline, std::string(kExecutable));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Script must return an object (main(config) -> config)");
}

}  // namespace
}  // namespace korvalen::desktop
