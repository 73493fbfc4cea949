// The whole render pipeline from a store. The golden cases compare byte for byte with the
// expected configuration in tests/data/render; KORVALEN_UPDATE_GOLDEN=1 rewrites the expected
// files from the current output (to be reviewed before they are kept).

#include "korvalen/render/render_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../groups/custom_group_fixtures.h"
#include "one_profile_store.h"
#include "korvalen/overrides/script_error.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

namespace fs = std::filesystem;
namespace fixtures = groups::test;
using groups::DegradedGroup;
using store::EngineKind;
using store::StoreSchema;
using Kind = RenderError::Kind;

// The data directory macro is a string literal supplied by the build, so the tests do not depend
// on the working directory.
std::string data_path(const std::string& name) {
  return std::string(KORVALEN_TEST_DATA_DIR) + "/render/" + name;
}

// A file that cannot be opened gives an empty string, not an error, so a missing expected file
// shows up as a failed comparison. Binary mode keeps the bytes as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One proxy, one group and a catch-all rule: enough for each engine to render. It ends with a
// newline, so tests can append or prepend whole top-level sections.
const std::string kClash =
    "proxies:\n"
    "  - {name: HK 01, type: trojan, server: hk.example.test, port: 443, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// It has outbounds but no proxies, so it is treated as native sing-box. Each outbound gives type
// before tag, and the compact-output test relies on that to show the keys being reordered.
const std::string kNativeSingBox =
    R"({"outbounds": [{"type": "ss", "tag": "HK 01"}, {"type": "direct", "tag": "direct"}],)"
    R"( "route": {"rules": []}})";

// No worker runs in the tests that use this: they have no script override.
const fs::path kNoWorker;

store::OverrideDef merge_override(std::string id, std::string content, bool enabled = true) {
  store::OverrideDef override_def;
  // The name is built before the id is moved from on the next line; swapped, the name would lose
  // its suffix.
  override_def.name = "name-" + id;
  override_def.id = std::move(id);
  override_def.kind = store::OverrideKind::Merge;
  override_def.enabled = enabled;
  override_def.content = std::move(content);
  return override_def;
}

// One profile "p1", active, without flag enrichment, for mihomo.
StoreSchema store_with(std::string content, EngineKind engine = EngineKind::Mihomo) {
  return test::one_profile_store(std::move(content), engine);
}

// One proxy and one direct upstream, the direct one an IP address: the combination that sing-box
// accepts and that also satisfies mihomo's loop rule. The same settings can therefore serve both
// engines.
store::DnsSettings custom_dns() {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {"https://dns.example.test/dns-query"};
  dns.direct_nameservers = {"223.5.5.5"};
  return dns;
}

store::RuleSet rule_set(std::string id, std::string target, std::vector<std::string> payload) {
  store::RuleSet set;
  set.name = "set-" + id;
  set.id = std::move(id);
  // Reads the stored id, because the parameter has already been moved from.
  set.url = "https://rules.example.test/" + set.id + ".txt";
  set.behavior = store::RuleSetBehavior::Domain;
  set.target = std::move(target);
  set.enabled = true;
  // An empty payload on an enabled set makes rendering fail; the error cases use that.
  set.payload = std::move(payload);
  return set;
}

// Everything the pipeline reads, for the golden files: a bound, enabled merge override beside
// a disabled one and an unbound one that would break the source, a custom group with a member
// that is gone, flag enrichment, a rule set, user and process rules, custom DNS.
StoreSchema full_store(EngineKind engine) {
  StoreSchema store = store_with(read_file(data_path("profile.yaml")), engine);
  store.engine.flag_emoji = true;
  store.engine.mixed_port = 7897;
  // "reorder" is listed twice on purpose, as a repeat must not matter. "broken" is bound too, so
  // its disabled flag alone keeps it from running.
  store.profiles[0].override_ids = {"reorder", "broken", "reorder"};
  store.overrides = {
      merge_override("elsewhere", "proxies: 5\n"),
      merge_override("reorder",
                     "proxy-groups:\n  - {name: Proxy, type: select, "
                     "proxies: [Tokyo, HK 01]}\n"),
      merge_override("broken", "- not a mapping\n", /*enabled=*/false),
  };
  // "gone" names no node of the profile. The group still renders with its other member, and the
  // missing one is reported.
  store.custom_groups = {fixtures::explicit_group("Mine", {"HK 01", "gone"})};
  store.rule_sets = {rule_set("ads", "REJECT", {"ads.example.test", "tracker.example.test"})};
  store.user_rules = {{"u1", store::UserRuleKind::DomainSuffix, "Example.ORG", "Mine", true},
                      {"u2", store::UserRuleKind::Domain, "off.example.test", "Proxy", false}};
  store.process_rules = {{"r1", "curl", "Mine"}};
  store.dns = custom_dns();
  return store;
}

struct GoldenCase {
  std::string name;
  EngineKind engine;
};

class RenderGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RenderGolden, MatchesExpectedConfiguration) {
  const GoldenCase& golden = GetParam();
  // The language is process-wide, so it is set here and not left to whichever test ran before.
  store::set_message_language("en");
  const auto rendered = render_config(full_store(golden.engine), true, kNoWorker);
  ASSERT_TRUE(rendered) << render_error_message(rendered.error());
  EXPECT_EQ(rendered->profile_id, "p1");
  // The missing member does not fail the render; it comes back beside the text, for the caller to
  // show.
  EXPECT_EQ(rendered->group_reports,
            (std::vector<DegradedGroup>{{"id-Mine", "Mine", {"gone"}, false}}));
  const std::string expected_path = data_path(golden.name);
  // Setting the variable to any value, even an empty one, turns rewriting on. The stream is a
  // temporary, so the file is flushed and closed before it is read back below. In such a run the
  // text comparison therefore passes by construction.
  if (std::getenv("KORVALEN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << rendered->text;
  }
  EXPECT_EQ(rendered->text, read_file(expected_path));
}

INSTANTIATE_TEST_SUITE_P(Engines, RenderGolden,
                         ::testing::Values(GoldenCase{"mihomo.yaml", EngineKind::Mihomo},
                                           GoldenCase{"singbox.json", EngineKind::SingBox}),
                         [](const auto& param) {
                           // GoogleTest allows letters, digits and underscores in test names, so
                           // the engine is used instead of the file name with its dot.
                           return param.param.engine == EngineKind::Mihomo ? std::string("mihomo")
                                                                           : std::string("singbox");
                         });

TEST(RenderConfig, WithoutStepsTheSourcePassesUnchanged) {
  // A YAML comment does not survive parsing and writing, so equal text proves that nothing was
  // rewritten. The override is bound but disabled, and so does not count as a step.
  const std::string source = "# kept as written\n" + kClash;
  StoreSchema store = store_with(source);
  store.overrides = {merge_override("off", "mode: global\n", /*enabled=*/false)};
  store.profiles[0].override_ids = {"off"};
  const auto rendered = render_config(store, true, kNoWorker);
  ASSERT_TRUE(rendered) << render_error_message(rendered.error());
  EXPECT_EQ(rendered->text, source);
  EXPECT_TRUE(rendered->group_reports.empty());
}

// Overrides run in store order; the profile's list only says which, and repeats or unknown ids
// in it change nothing. Disabled and unbound overrides never run; without overrides none does.
TEST(RenderConfig, OverridesRunInStoreOrder) {
  StoreSchema store = store_with(kClash);
  // Store order runs "second-listed" first and "first-listed" after it, so mode ends as global,
  // while log-level: warning remains because nothing later sets it. Following the profile's list
  // would end with mode: direct.
  store.overrides = {merge_override("second-listed", "mode: direct\nlog-level: warning\n"),
                     merge_override("first-listed", "mode: global\n"),
                     merge_override("disabled", "log-level: debug\n", /*enabled=*/false),
                     merge_override("unbound", "ipv6: true\n")};
  store.profiles[0].override_ids = {"first-listed", "disabled", "second-listed", "first-listed",
                                    "ghost"};
  // Renders the same store with or without overrides. EXPECT is used because ASSERT cannot appear
  // in a lambda that returns a value; after a failure an empty text is parsed instead.
  const auto document = [&](bool with_overrides) {
    const auto rendered = render_config(store, with_overrides, kNoWorker);
    EXPECT_TRUE(rendered) << render_error_message(rendered.error());
    return fixtures::document(rendered ? rendered->text : "");
  };
  const nlohmann::json overridden = document(true);
  EXPECT_EQ(overridden["mode"], "global");
  EXPECT_EQ(overridden["log-level"], "warning");
  EXPECT_FALSE(overridden.contains("ipv6"));
  // The source sets neither key, so their absence shows that the flag turned the overrides off.
  const nlohmann::json plain = document(false);
  EXPECT_FALSE(plain.contains("mode"));
  EXPECT_FALSE(plain.contains("log-level"));
}

class ScriptOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/korvalen-render-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in worker that records each script it is given and fails on the script "second".
  fs::path recording_worker() const {
    const fs::path path = dir_ / "worker";
    // The worker finds "ran" beside itself through $0, reads the whole request from standard input
    // and appends the script's name before it decides to fail, so a failing run is recorded too.
    // The newline in the result is escaped three times: four backslashes in C++ are two in the
    // shell file, printf turns those into one, and the JSON reader sees \n.
    std::ofstream(path)
        << "#!/bin/sh\n"
           "D=$(dirname \"$0\")\n"
           "R=$(cat)\n"
           "printf '%s\\n' \"$R\" | grep -o '\"script\":\"[a-z]*\"' >> \"$D/ran\"\n"
           "case \"$R\" in *'\"script\":\"second\"'*) exit 1;; esac\n"
           "printf '\\nKORVALEN_SCRIPT_RESULT {\"ok\":true,\"result\":\"a: 1\\\\n\"}"
           "\\n'\n";
    // A new file is not executable, and the worker has to be started as a program. The stream
    // above is already closed at this point.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path dir_;
};

TEST_F(ScriptOverrides, TheFirstFailureEndsRenderingAndNamesItsOverride) {
  StoreSchema store = store_with(kClash);
  // The script's content is its own name, which is how the worker recognises "second". The display
  // name differs from the id, so the test can tell which of the two the message shows and which
  // the error carries.
  for (const char* name : {"first", "second", "third"}) {
    store::OverrideDef script = merge_override(name, name);
    script.kind = store::OverrideKind::Script;
    script.name = std::string("Script ") + name;
    store.overrides.push_back(script);
    store.profiles[0].override_ids.push_back(name);
  }
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    // The worker appends, so without this the second language would find the lines of both passes.
    fs::remove(dir_ / "ran");
    const auto rendered = render_config(store, true, recording_worker());
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().kind(), Kind::Override);
    EXPECT_EQ(rendered.error().override_id(), "second");
    // Worded after the language is set, so the expected cause is in the same language as the
    // message around it.
    const std::string worker_text =
        overrides::script_error_message(overrides::ScriptError::worker());
    EXPECT_EQ(render_error_message(rendered.error()),
              lang == "en" ? "Override \"Script second\" failed: " + worker_text
                           : "覆写「Script second」执行失败：" + worker_text);
    // "first" succeeded and "second" failed; the absence of "third" proves that the chain stopped
    // there.
    EXPECT_EQ(read_file((dir_ / "ran").string()), "\"script\":\"first\"\n\"script\":\"second\"\n");
  }
}

TEST(RenderConfig, SingBoxConvertsASourceWithProxiesAndOutbounds) {
  // The source has both sections. The proxies decide that it is converted, so "own" from its
  // outbounds is absent from the result, and DIRECT is there although no proxy or group defines
  // it.
  const StoreSchema store =
      store_with(kClash + "outbounds: [{type: direct, tag: own}]\n", EngineKind::SingBox);
  const auto rendered = render_config(store, true, kNoWorker);
  ASSERT_TRUE(rendered) << render_error_message(rendered.error());
  const nlohmann::json document = fixtures::document(rendered->text);
  std::vector<std::string> tags;
  for (const auto& outbound : document["outbounds"]) {
    tags.push_back(outbound["tag"]);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"HK 01", "Proxy", "DIRECT"}));
}

TEST(RenderConfig, NativeSingBoxIsWrittenCompact) {
  const auto rendered =
      render_config(store_with(kNativeSingBox, EngineKind::SingBox), true, kNoWorker);
  ASSERT_TRUE(rendered) << render_error_message(rendered.error());
  // No spaces remain and the keys are sorted, with "tag" before "type" although the source has
  // them the other way round. mihomo output keeps the source order instead, as the next test
  // checks.
  EXPECT_EQ(rendered->text,
            R"({"outbounds":[{"tag":"HK 01","type":"ss"},{"tag":"direct","type":"direct"}],)"
            R"("route":{"rules":[]}})");
}

// mihomo applies "nameserver-policy" in order: every step that writes into the document keeps
// the profile's own key order, the policy's above all.
TEST(RenderConfig, MihomoKeepsTheProfilesKeyOrder) {
  // The policy keys are neither in ascending nor in descending order, so sorting them at any step
  // would be noticed.
  StoreSchema store = store_with("mode: rule\n" + kClash +
                                 "dns:\n"
                                 "  nameserver-policy:\n"
                                 "    '+.zeta.example': 1.1.1.1\n"
                                 "    'geosite:cn': 223.5.5.5\n"
                                 "    '+.alpha.example': 8.8.8.8\n"
                                 "  enable: true\n");
  // From here to custom_dns each kind of step that edits the document is switched on, since one
  // step that sorts the keys would be enough to break the order.
  store.overrides = {merge_override("m", "log-level: warning\n")};
  store.profiles[0].override_ids = {"m"};
  store.engine.flag_emoji = true;
  store.custom_groups = {fixtures::explicit_group("Mine", {"HK 01"})};
  store.rule_sets = {rule_set("ads", "REJECT", {"ads.example.test"})};
  store.user_rules = {{"u1", store::UserRuleKind::Domain, "a.example", "Mine", true}};
  store.process_rules = {{"r1", "curl", "Mine"}};
  store.dns = custom_dns();
  const auto rendered = render_config(store, true, kNoWorker);
  ASSERT_TRUE(rendered) << render_error_message(rendered.error());
  const std::string& text = rendered->text;
  // Searches for each key from the place where the previous one was found. A key that is missing,
  // or that occurs just before that place, gives false.
  const auto in_order = [&](const std::vector<std::string>& keys) {
    std::size_t at = 0;
    for (const std::string& key : keys) {
      const std::size_t found = text.find(key, at);
      if (found == std::string::npos) return false;
      at = found;
    }
    return true;
  };
  EXPECT_TRUE(in_order({"+.zeta.example", "geosite:cn", "+.alpha.example"})) << text;
  // log-level comes from the override and rule-providers from the rule set; both were added and so
  // follow the profile's own sections.
  EXPECT_TRUE(in_order(
      {"mode:", "proxies:", "proxy-groups:", "rules:", "dns:", "log-level:", "rule-providers:"}))
      << text;
  // The newline and two spaces tie each match to a key one level down, and the colon keeps
  // "nameserver:" from matching "nameserver-policy:". The nameserver list is new to this section,
  // so it comes last.
  EXPECT_TRUE(in_order({"\n  nameserver-policy:", "\n  enable:", "\n  nameserver:"})) << text;
}

// The start chain applies the runtime settings to the document rendered; the text it writes is
// the one the text form gives.
TEST(RenderConfig, RuntimeSettingsOnTheDocumentAsOnItsText) {
  store::set_message_language("en");
  for (const EngineKind engine : {EngineKind::Mihomo, EngineKind::SingBox}) {
    RuntimeSettings settings;
    settings.engine = engine;
    settings.mixed_port = 7899;
    settings.controller_port = 9091;
    settings.secret = "s3cret";
    const StoreSchema store = full_store(engine);
    const auto text = render_config(store, true, kNoWorker);
    ASSERT_TRUE(text) << render_error_message(text.error());
    // Rendered separately and not const, because its document is moved into the settings call
    // below.
    auto document = render_document(store, true, kNoWorker);
    ASSERT_TRUE(document) << render_error_message(document.error());
    const auto from_text = apply_runtime_settings(text->text, settings);
    const auto from_document = apply_runtime_settings(std::move(document->document), settings);
    ASSERT_TRUE(from_text) << from_text.error();
    ASSERT_TRUE(from_document) << from_document.error();
    // Both forms must write the same bytes; otherwise the started engine would get a configuration
    // other than the one the text form gives.
    EXPECT_EQ(*from_document, *from_text);
  }
}

struct ErrorCase {
  std::string label;
  // Receives a valid one-profile store and either damages it or replaces it whole.
  std::function<void(StoreSchema&)> change;
  Kind kind;
  fixtures::Texts texts;
};

TEST(RenderConfig, EveryFailureInBothLanguages) {
  // The content is captured by value, because the returned function runs long after this call's
  // parameter is gone.
  const auto mihomo = [](std::string content) {
    return [content](StoreSchema& store) { store = store_with(content); };
  };
  const auto singbox = [](std::string content) {
    return [content](StoreSchema& store) { store = store_with(content, EngineKind::SingBox); };
  };
  const std::vector<ErrorCase> cases = {
      {"dns refused before a missing profile",
       [](StoreSchema& store) {
         // Two faults at once: the empty custom DNS is reported and the missing profile is not, so
         // the DNS settings are checked before the profile is looked up.
         store.dns.mode = store::DnsMode::Custom;
         store.active_profile.reset();
       },
       Kind::InvalidYaml,
       {"invalid yaml: Custom DNS requires at least one upstream (proxy or direct)",
        "invalid yaml: 自定义 DNS 至少需要一个上游（代理业务或直连业务）"}},
      {"no active profile",
       [](StoreSchema& store) { store.active_profile.reset(); },
       Kind::NoActiveProfile,
       {"no active profile", "no active profile"}},
      {"active profile missing",
       [](StoreSchema& store) { store.active_profile = "p9"; },
       Kind::ActiveProfileMissing,
       {"active profile p9 missing", "active profile p9 missing"}},
      {"override fails",
       [](StoreSchema& store) {
         store.overrides = {merge_override("o1", "- 1\n")};
         store.overrides[0].name = "Bad";
         store.profiles[0].override_ids = {"o1"};
       },
       Kind::Override,
       {"Override \"Bad\" failed: Top level of a merge override must be a YAML mapping",
        "覆写「Bad」执行失败：merge 覆写顶层必须是 YAML 键值映射"}},
      {"custom group clashes",
       [](StoreSchema& store) {
         // "Proxy" is already a group of the source, and a custom group may not take its name.
         store.custom_groups = {fixtures::explicit_group("Proxy", {"HK 01"})};
       },
       Kind::Message,
       {"Custom group \"Proxy\" conflicts with a subscription group of the same name; rename the "
        "custom group and update again",
        "自定义组「Proxy」与订阅分组重名，请修改自定义组名称后重新更新"}},
      {"mihomo source not yaml",
       mihomo("proxies: [\n"),
       Kind::InvalidYaml,
       {"invalid yaml: Invalid config syntax", "invalid yaml: 配置语法无效"}},
      {"sing-box source not yaml",
       singbox("proxies: [\n"),
       Kind::InvalidYaml,
       {"invalid yaml: Invalid config syntax", "invalid yaml: 配置语法无效"}},
      {"native sing-box on mihomo",
       mihomo(kNativeSingBox),
       Kind::NativeSingBoxOnMihomo,
       {"mihomo cannot load native sing-box configs; switch to sing-box or import a Clash/mihomo "
        "profile",
        "mihomo 无法读取原生 sing-box 配置；请使用 sing-box 内核或导入 Clash/mihomo 格式"}},
      {"native sing-box with custom dns",
       [](StoreSchema& store) {
         // The assignment replaces the whole store, so the DNS settings must be set after it or
         // they would be lost.
         store = store_with(kNativeSingBox, EngineKind::SingBox);
         store.dns = custom_dns();
       },
       Kind::InvalidYaml,
       {"invalid yaml: Native sing-box configs do not support app-level custom DNS yet; inherit "
        "the profile's DNS",
        "invalid yaml: 原生 sing-box 配置暂不支持应用级自定义 DNS；请沿用配置中的 DNS"}},
      {"conversion drops sections",
       singbox(kClash + "hosts: {a.test: 127.0.0.1}\n"),
       Kind::SemanticsDropped,
       {"Switching to sing-box would drop resolution semantics for: hosts (local host "
        "mappings). Keep using mihomo, or remove these sections from the profile and retry",
        "切换到 sing-box 会丢失以下配置的解析语义：hosts（本地域名映射）。请保持 mihomo "
        "内核，或在订阅中移除这些段后重试"}},
      {"conversion refuses a proxy type",
       singbox("proxies:\n  - {name: x, type: mystery, server: a.test, port: 1}\n"),
       Kind::InvalidYaml,
       {"invalid yaml: Unsupported proxy type: mystery",
        "invalid yaml: 不支持的代理类型：mystery"}},
      {"conversion without proxies",
       singbox("rules: []\n"),
       Kind::InvalidYaml,
       {"invalid yaml: Configuration is missing `proxies`", "invalid yaml: 配置缺少 proxies 段"}},
      {"mihomo rule set without cache",
       [](StoreSchema& store) { store.rule_sets = {rule_set("ads", "Proxy", {})}; },
       Kind::InvalidYaml,
       {"invalid yaml: Enabled rule set has no cached entries",
        "invalid yaml: 启用的规则集没有缓存"}},
      {"sing-box rule set without cache",
       [](StoreSchema& store) {
         store = store_with(kClash, EngineKind::SingBox);
         store.rule_sets = {rule_set("ads", "Proxy", {})};
       },
       Kind::InvalidYaml,
       {"invalid yaml: Enabled rule set has no cached entries",
        "invalid yaml: 启用的规则集没有缓存"}},
      {"user rules into a sequence",
       [](StoreSchema& store) {
         // A sequence at the top level is valid YAML, so the source gets past parsing and the
         // failure comes from the step that writes the rules. This message is the same in both
         // languages; the one for process rules is translated.
         store = store_with("- a\n");
         store.user_rules = {{"u1", store::UserRuleKind::Domain, "a.test", "DIRECT", true}};
       },
       Kind::InvalidYaml,
       {"invalid yaml: Invalid rules container", "invalid yaml: Invalid rules container"}},
      {"process rules into a sequence",
       [](StoreSchema& store) {
         store = store_with("- a\n");
         store.process_rules = {{"r1", "curl", "DIRECT"}};
       },
       Kind::InvalidYaml,
       {"invalid yaml: Config must be an object", "invalid yaml: 配置必须为对象"}},
  };
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    for (const ErrorCase& c : cases) {
      // Built anew for each case and language, as the change edits it and must start from a store
      // that renders.
      StoreSchema store = store_with(kClash);
      c.change(store);
      const auto rendered = render_config(store, true, kNoWorker);
      // The label is streamed because the cases share these lines. A fatal failure here ends the
      // test, so later cases and languages are not tried.
      ASSERT_FALSE(rendered) << c.label;
      EXPECT_EQ(rendered.error().kind(), c.kind) << c.label;
      EXPECT_EQ(render_error_message(rendered.error()), c.texts.in(lang)) << c.label << " " << lang;
    }
  }
  store::set_message_language("en");
}

TEST(RenderConfig, OverrideErrorKeepsTheOverrideId) {
  StoreSchema store = store_with(kClash);
  store.overrides = {merge_override("o1", "- 1\n")};
  store.profiles[0].override_ids = {"o1"};
  const auto rendered = render_config(store, true, kNoWorker);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().override_id(), "o1");
  // The same store renders with overrides off, so the bound override is the one cause of the
  // failure above.
  EXPECT_TRUE(render_config(store, false, kNoWorker));
}

TEST(CheckProfileCustomGroups, ReportsOnlyCustomGroupMessages) {
  const store::Group clash = fixtures::explicit_group("Proxy", {"HK 01"});
  const store::Group degraded = fixtures::explicit_group("Mine", {"HK 01", "gone"});
  // What a successful check returns for the degraded group; the same entry comes with a full
  // render of a group that has this missing member.
  const std::vector<DegradedGroup> gone = {{"id-Mine", "Mine", {"gone"}, false}};
  const fixtures::Texts clash_texts{
      "Custom group \"Proxy\" conflicts with a subscription group of the same name; rename the "
      "custom group and update again",
      "自定义组「Proxy」与订阅分组重名，请修改自定义组名称后重新更新"};
  const fixtures::Texts unreadable_texts{"Invalid source configuration", "来源配置无效"};
  struct Case {
    std::string label;
    std::string content;
    std::vector<store::Group> groups;
    bool failing_override;
    std::vector<DegradedGroup> reports;
    // Empty means that the check must succeed and its reports are compared; otherwise just the
    // message is.
    std::optional<fixtures::Texts> error;
  };
  // The first case pairs unreadable content with a group of another profile, so success proves
  // that the content was not parsed. The native sing-box source passes under the store's mihomo
  // engine, although render_config refuses that pair. In the last case the override fails before
  // the groups are looked at, and the check succeeds with no reports instead of passing on an
  // unrelated error.
  const std::vector<Case> cases = {
      {"no group of the profile: the content is not read",
       "proxies: [\n",
       {fixtures::explicit_group("Other", {"x"}, "p2")},
       false,
       {},
       {}},
      {"reports", kClash, {degraded}, false, gone, {}},
      {"native sing-box whatever the engine", kNativeSingBox, {degraded}, false, gone, {}},
      {"custom-group message", kClash, {clash}, false, {}, clash_texts},
      {"unreadable source", "proxies: [\n", {degraded}, false, {}, unreadable_texts},
      {"a failing override hides the clash", kClash, {clash}, true, {}, {}},
  };
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    for (const Case& c : cases) {
      StoreSchema store = store_with(c.content);
      store.custom_groups = c.groups;
      if (c.failing_override) {
        store.overrides = {merge_override("o1", "- 1\n")};
        store.profiles[0].override_ids = {"o1"};
      }
      // The profile is given by id, so the check does not depend on which one is active.
      const auto checked = check_profile_custom_groups(store, "p1", true, kNoWorker);
      if (c.error) {
        ASSERT_FALSE(checked) << c.label;
        EXPECT_EQ(checked.error(), c.error->in(lang)) << c.label;
        // A failed result holds no report list, so the comparison below must be skipped.
        continue;
      }
      ASSERT_TRUE(checked) << c.label << ": " << checked.error();
      EXPECT_EQ(*checked, c.reports) << c.label;
    }
  }
  store::set_message_language("en");
  StoreSchema unknown = store_with(kClash);
  // The store has no profile "p9", though it has a group for it that would clash with the source
  // of p1. The empty success shows that an unknown profile is not an error and that no other
  // profile is used in its place.
  unknown.custom_groups = {fixtures::explicit_group("Proxy", {"HK 01"}, "p9")};
  const auto checked = check_profile_custom_groups(unknown, "p9", true, kNoWorker);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->empty());
}

}  // namespace
}  // namespace korvalen::render
