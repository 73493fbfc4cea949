// One table of configurations and the verdict the pinned engines give them, run against the test
// engine and against the real mihomo and sing-box: both must take what the engine takes and
// refuse what it refuses. A check is `mihomo -t -d DIR -f FILE` or `sing-box check -c FILE`;
// what only a start decides (sing-box's `check` builds the service without starting it: no rule
// set is downloaded, no outbound dependency resolved) is a start, waited for until the engine
// exits (refused) or its controller answers (taken).

#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "engine_harness.h"

namespace korvalen::test_engine::testing {
namespace {

// Spawns an engine for a table row and compares how it ends with the verdict written there. The
// row's text gets a free port for its placeholder and goes into a fresh home directory; the child
// runs with a filtered environment and logs to a file. One loop then watches the child and, for
// start rows, its controller, until one gives an answer or the deadline passes. The test engine
// and the real one take the same path with the same expectation, so a changed verdict has to hold
// for both.
enum class Engine { Mihomo, SingBox };
// Check is judged by the exit code alone. Start is judged by what comes first, an exit or a 200
// from the controller, so a start row that should be taken must set its controller to
// {controller}.
enum class Stage { Check, Start };
enum class Verdict { Accept, Refuse };

// Rows are filled by position, so the order of the fields matters. No string may be null: config
// becomes a std::string, and environment is dereferenced to see whether it is empty.
struct VerdictCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Engine engine;
  Stage stage;
  Verdict expected;
  // The configuration; "{controller}" is replaced by a free loopback port.
  const char* config;
  // "NAME=value" for the engine's environment, or "".
  const char* environment = "";
};

constexpr Engine M = Engine::Mihomo;
constexpr Engine S = Engine::SingBox;
constexpr Stage kCheck = Stage::Check;
constexpr Stage kStart = Stage::Start;
constexpr Verdict kTake = Verdict::Accept;
constexpr Verdict kRefuse = Verdict::Refuse;

// A refused row should be wrong in one respect only, since the test sees exit code 1 and not the
// reason. Near twins help with that: SingBoxDeprecatedFeatureKeptByEnvironment and
// SingBoxMissingDefaultDomainResolver have the same configuration, and just the variable in the
// first turns the refusal into acceptance. A start row that should be taken may not set a secret,
// because the poll sends none.
const VerdictCase kCases[] = {
    // mihomo: ordinary configurations.
    {"MihomoMinimal", M, kCheck, kTake,
     "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\nsecret: s3cret\n"},
    {"MihomoNodesGroupsRules", M, kCheck, kTake, R"(mixed-port: 7890
proxies:
  - {name: HK, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw}
  - {name: JP, type: trojan, server: 127.0.0.1, port: 443, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [HK, JP, DIRECT]}
  - {name: Auto, type: url-test, proxies: [HK, JP], url: 'http://127.0.0.1:1/204', interval: 300}
rules:
  - DOMAIN-SUFFIX,example.com,Auto
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Proxy
)"},
    {"MihomoDns", M, kCheck, kTake, R"(dns:
  enable: true
  default-nameserver: [223.5.5.5]
  nameserver: ["https://1.1.1.1/dns-query#Proxy%20A", tls://223.5.5.5:853]
  nameserver-policy: {"+.example.com": "udp://127.0.0.1:53"}
)"},
    // mihomo: what the stand-in used to refuse.
    {"MihomoRejectProxy", M, kCheck, kTake, R"(proxies:
  - {name: Blocked, type: reject}
rules:
  - DOMAIN,ads.example.com,Blocked
  - MATCH,DIRECT
)"},
    // mihomo: what the stand-in used to take.
    {"MihomoProviderPathOutsideHome", M, kCheck, kRefuse, R"(proxy-providers:
  outside: {type: file, path: /etc/hosts}
)"},
    {"MihomoRuleProviderPathOutsideHome", M, kCheck, kRefuse, R"(rule-providers:
  outside: {type: file, behavior: domain, path: ../outside.yaml}
rules:
  - RULE-SET,outside,DIRECT
  - MATCH,DIRECT
)"},
    {"MihomoRespectRulesWithoutProxyServerNameserver", M, kCheck, kRefuse, R"(dns:
  enable: true
  respect-rules: true
  nameserver: [223.5.5.5]
)"},
    {"MihomoRespectRulesWithProxyServerNameserver", M, kCheck, kTake, R"(dns:
  enable: true
  respect-rules: true
  nameserver: [223.5.5.5]
  proxy-server-nameserver: [119.29.29.29]
)"},
    {"MihomoBadEscapeInNameserverFragment", M, kCheck, kRefuse, R"(dns:
  enable: true
  nameserver: ["https://1.1.1.1/dns-query#Proxy%zz"]
)"},
    {"MihomoUnknownCipher", M, kCheck, kRefuse, R"(proxies:
  - {name: HK, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcn, password: pw}
)"},

    // sing-box: ordinary configurations.
    {"SingBoxMinimal", S, kCheck, kTake, R"({"outbounds": [{"type": "direct", "tag": "direct"}]})"},
    {"SingBoxStarts", S, kStart, kTake, R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["node", "direct"]},
    {"type": "trojan", "tag": "node", "server": "127.0.0.1", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "server_name": "a.test"}},
    {"type": "direct", "tag": "direct"}],
  "dns": {"servers": [{"type": "udp", "tag": "remote", "server": "127.0.0.1"},
                      {"type": "local", "tag": "local"}],
          "final": "remote"},
  "route": {"final": "proxy", "default_domain_resolver": "local",
            "rules": [{"protocol": "dns", "action": "hijack-dns"},
                      {"clash_mode": "Direct", "outbound": "direct"}]},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:{controller}"}}})"},
    // A route rule's outbound that names nothing fails the connections it routes, not the start.
    {"SingBoxRuleOutboundNamingNothingStarts", S, kStart, kTake, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"domain": "a.test", "outbound": "gone"}]},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:{controller}"}}})"},
    // sing-box: what the stand-in used to refuse.
    {"SingBoxBlockOutbound", S, kCheck, kTake, R"({"outbounds": [
  {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
  "route": {"rules": [{"domain": "ads.test", "outbound": "block"}]}})"},
    {"SingBoxLegacyInboundFieldsUnset", S, kCheck, kTake, R"({
  "inbounds": [{"type": "mixed", "tag": "in", "sniff": false, "sniff_override_destination": false}],
  "outbounds": [{"type": "direct", "tag": "direct"}]})"},
    {"SingBoxCommentsAndTrailingCommas", S, kCheck, kTake, R"({
  // the engine's reader takes comments
  "outbounds": [ /* and blocks */ {"type": "direct", "tag": "direct",},], # and hashes
})"},
    {"SingBoxNetworkList", S, kCheck, kTake, R"({"outbounds": [
  {"type": "direct", "tag": "direct"},
  {"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080,
   "network": ["tcp", "udp"]}],
  "route": {"rules": [{"network": ["tcp", "udp"], "outbound": "direct"}]}})"},
    {"SingBoxRejectActionWithOutbound", S, kCheck, kTake, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"domain": "a.test", "action": "reject", "outbound": "direct"}]}})"},
    {"SingBoxFieldsOf114", S, kCheck, kTake, R"({
  "outbounds": [{"type": "direct", "tag": "direct"},
    {"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": 443, "password": "pw",
     "tls": {"enabled": true, "handshake_timeout": "5s", "fragment": true}}],
  "dns": {"servers": [{"type": "local", "tag": "local"}], "optimistic": true, "timeout": "5s"},
  "route": {"rules": [{"package_name_regex": ["^com\\."], "outbound": "direct"},
                      {"domain": "d.test", "action": "direct"}],
            "default_domain_resolver": {"server": "local", "timeout": "3s"}},
  "experimental": {"cache_file": {"enabled": true, "store_dns": true}}})"},
    {"SingBoxDeprecatedFeatureKeptByEnvironment", S, kCheck, kTake, R"({
  "dns": {"servers": [{"type": "local", "tag": "local"},
                      {"type": "udp", "tag": "remote", "server": "127.0.0.1"}]},
  "outbounds": [{"type": "direct", "tag": "direct"}]})",
     "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"},
    // sing-box: refused alike.
    {"SingBoxLegacyInboundFieldSet", S, kCheck, kRefuse, R"({
  "inbounds": [{"type": "mixed", "tag": "in", "sniff": true}],
  "outbounds": [{"type": "direct", "tag": "direct"}]})"},
    {"SingBoxActionInNestedRule", S, kCheck, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"type": "logical", "mode": "and", "outbound": "direct",
                       "rules": [{"domain": "a.test", "outbound": "direct"},
                                 {"network": "tcp"}]}]}})"},
    // sing-box: what the stand-in used to take.
    {"SingBoxDnsOutbound", S, kCheck, kRefuse, R"({"outbounds": [
  {"type": "direct", "tag": "direct"}, {"type": "dns", "tag": "dns-out"}]})"},
    {"SingBoxLegacyDnsServer", S, kCheck, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "dns": {"servers": [{"tag": "google", "address": "8.8.8.8"}]}})"},
    {"SingBoxLegacyFakeIp", S, kCheck, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "dns": {"fakeip": {"enabled": true, "inet4_range": "198.18.0.0/15"}}})"},
    {"SingBoxDialerDomainStrategy", S, kCheck, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct", "domain_strategy": "ipv4_only"}]})"},
    {"SingBoxMissingDefaultDomainResolver", S, kCheck, kRefuse, R"({
  "dns": {"servers": [{"type": "local", "tag": "local"},
                      {"type": "udp", "tag": "remote", "server": "127.0.0.1"}]},
  "outbounds": [{"type": "direct", "tag": "direct"}]})"},
    {"SingBoxOutboundDnsRuleItem", S, kCheck, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "dns": {"servers": [{"type": "local", "tag": "local"}],
          "rules": [{"outbound": "direct", "server": "local"}]}})"},
    // Removed in 1.13 in every build, with WireGuard built in or not.
    {"SingBoxWireGuardOutbound", S, kCheck, kRefuse, R"({"outbounds": [
  {"type": "direct", "tag": "direct"}, {"type": "wireguard", "tag": "wg"}]})"},
    {"SingBoxTypeAndTagInOtherCase", S, kCheck, kRefuse,
     R"({"outbounds": [{"Type": "direct", "Tag": "direct"}]})"},
    {"SingBoxUrlTestIntervalAboveIdleTimeout", S, kStart, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"},
    {"type": "urltest", "tag": "auto", "outbounds": ["direct"], "interval": "1h",
     "idle_timeout": "30m"}],
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:{controller}"}}})"},
    {"SingBoxUnreachableRemoteRuleSet", S, kStart, kRefuse, R"({
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rule_set": [{"type": "remote", "tag": "ads", "format": "binary",
                          "url": "http://127.0.0.1:{controller}/ads.srs"}],
            "rules": [{"rule_set": "ads", "outbound": "direct"}]}})"},
};

std::string with_port(std::string text, std::uint16_t port) {
  const std::string placeholder = "{controller}";
  // Each search starts again from the beginning. The loop still ends, as every pass removes one
  // placeholder and the digits put in cannot form a new one.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
    text.replace(at, placeholder.size(), std::to_string(port));
  }
  return text;
}

// The environment of the test without the engines' switches, which would change verdicts, and
// with the case's own.
std::vector<std::string> engine_environment(const VerdictCase& c) {
  std::vector<std::string> environment;
  for (const std::string& entry : platform::inherited_environment()) {
    // The first test drops a whole family of variables by prefix; the other two include the equals
    // sign and so match one variable each. An inherited SAFE_PATHS, for example, could make mihomo
    // take a provider path outside its home directory.
    if (entry.starts_with("ENABLE_DEPRECATED_") || entry.starts_with("SAFE_PATHS=") ||
        entry.starts_with("SKIP_SAFE_PATH_CHECK=")) {
      continue;
    }
    environment.push_back(entry);
  }
  // Added after the filter, which would otherwise drop it:
  // ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true starts with a filtered prefix.
  if (*c.environment != '\0') environment.emplace_back(c.environment);
  return environment;
}

// The parameter is a table row and a flag: false runs the copied test engine, true the real one.
class EngineVerdicts : public ::testing::TestWithParam<std::tuple<VerdictCase, bool>> {};

TEST_P(EngineVerdicts, AgreeWithThePinnedEngines) {
  const auto& [c, real] = GetParam();
  const bool mihomo = c.engine == Engine::Mihomo;
  std::filesystem::path executable;
  if (real) {
    executable = mihomo ? korvalen::testing::real_mihomo() : korvalen::testing::real_sing_box();
    KV_REAL_ENGINE(executable);
  }
  // Needed for a real engine too: it provides the private directory, removed when the test ends,
  // even though the engine copy in it is not run then.
  EngineDir dir(mihomo ? "mihomo" : "sing-box");
  if (!real) executable = dir.executable();
  // One level down, so that the engine copy and the log stay outside the home directory, and
  // "../outside.yaml" leaves home but still points into the test's own directory.
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  // Not just for controllers: SingBoxUnreachableRemoteRuleSet puts this port in its download URL,
  // counting on nothing listening there.
  const std::uint16_t controller = free_port();
  const std::string file = mihomo ? "config.yaml" : "config.json";
  write_text(home / file, with_port(c.config, controller));

  std::vector<std::string> arguments;
  if (mihomo) {
    arguments = {"-d", home.string(), "-f", (home / file).string()};
    // Gives "-t -d DIR -f FILE"; without -t the same arguments start the engine.
    if (c.stage == Stage::Check) arguments.insert(arguments.begin(), "-t");
  } else {
    // The file goes by its bare name, which sing-box resolves in the directory given with -D.
    arguments = {c.stage == Stage::Check ? "check" : "run", "-D", home.string(), "-c", file,
                 "--disable-color"};
  }
  const std::filesystem::path output_path = dir.path() / "output.log";
  platform::UniqueFd output(
      ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = arguments;
  request.environment = engine_environment(c);
  // Both streams write through one open file and share its offset, so neither overwrites the other
  // although O_APPEND is not set.
  request.descriptors = {{1, output.get()}, {2, output.get()}};
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();

  // A check ends by itself; a start is taken once the controller answers, refused once the
  // engine exits.
  std::optional<platform::ExitStatus> ended;
  bool answered = false;
  Client client;
  // Limits when a new round may begin, not how long it lasts: a request has deadlines of its own,
  // so a controller that connects but stays silent can hold the loop past this point.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!ended && !answered && std::chrono::steady_clock::now() < deadline) {
    // The 50 ms also set the pace of the polling. A result without a value means that the wait
    // itself failed; a result holding an empty optional means that the child still runs.
    auto status = child->wait_until(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(status.has_value());
    ended = *status;
    // Keeps answered false for checks and after an exit, so the two flags are never both set.
    if (ended || c.stage == Stage::Check) continue;
    // Until the engine listens, connecting fails and get() throws. That only means "not yet", and
    // the next round tries again.
    try {
      answered = client.get(controller, "/version").status == 200;
    } catch (const std::exception&) {
    }
  }
  // Read before SIGTERM is sent, so the log of an engine that answered shows its start and not its
  // shutdown.
  const std::string log = read_text(output_path);
  if (answered) (void)child->send_signal(SIGTERM);
  // Past this line exactly one of the two holds. For a check it is ended, which makes the
  // dereference below valid.
  ASSERT_TRUE(ended || answered) << "neither ended nor answered in time:\n" << log;
  if (c.stage == Stage::Check) {
    // The exact code matters: an engine that crashes or exits with some other code does not pass
    // as one that refused.
    EXPECT_TRUE(ended->exited_with(c.expected == Verdict::Accept ? 0 : 1))
        << ended->to_string() << "\n"
        << log;
    return;
  }
  // Catches both mistakes: an engine that should refuse but answers, and one that should be taken
  // but exits.
  EXPECT_EQ(answered, c.expected == Verdict::Accept) << log;
  if (ended) {
    EXPECT_TRUE(ended->exited_with(1)) << ended->to_string() << "\n" << log;
  }
}

// Pairs each row with false and true, so a row added to kCases gives two tests with no other
// change.
INSTANTIATE_TEST_SUITE_P(Table, EngineVerdicts,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& test) {
                           // The suffix keeps the two names of a row apart, as test names must be
                           // unique: MihomoMinimal gives MihomoMinimal_TestEngine and
                           // MihomoMinimal_RealEngine.
                           return std::string(std::get<0>(test.param).name) +
                                  (std::get<1>(test.param) ? "_RealEngine" : "_TestEngine");
                         });

}  // namespace
}  // namespace korvalen::test_engine::testing
