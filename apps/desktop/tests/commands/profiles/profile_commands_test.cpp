// The profile commands through the dispatcher, against a loopback subscription server, real
// files and the store on disk: what each adds, refuses (exact texts) and leaves untouched.

#include "commands/profiles/profile_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../../../../../libs/korvalen-platform/tests/support/compressed_bodies.h"
#include "../../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../support/recording_shell.h"
#include "../../engine/engine_test_support.h"
#include "../../support/shell_test_support.h"
#include "updates/auto_update_marks.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/text/base64.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

// Exercises the profile commands end to end: importing from a URL, shared links, pasted text, a
// file path or bytes sent by the page, then inspecting, renaming, scheduling, switching, updating
// and removing. Each test goes through the dispatcher with JSON arguments and checks the reply
// against the live store and, where saving matters, against store.json in a temporary directory.
// The fixture starts without profiles, so a test imports or inserts what it needs. Message
// language and automatic update marks live outside the fixture, and tests that touch them restore
// or clear them. This small configuration is the valid input used wherever the content itself is
// not under test.
constexpr const char* kClash =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK-01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class ProfileCommandsTest : public ::testing::Test {
 protected:
  // Only the store's path is set and no file is written, so store.json exists only once a command
  // has saved.
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_profile_commands(dispatcher_);
  }
  void TearDown() override { store::set_message_language(""); }

  // The answer's JSON on success; the error text as "error: ..." otherwise.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    const CommandReply reply = testing::call(dispatcher_, name, args.dump());
    EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
    return Json::parse(reply.json);
  }
  // An error that is not a plain string is returned as its JSON text, so a failed comparison shows
  // it instead of throwing from the conversion.
  std::string refused(const std::string& name, const Json& args = Json::object()) {
    const CommandReply reply = testing::call(dispatcher_, name, args.dump());
    EXPECT_FALSE(reply.ok) << name << " " << args.dump() << " answered " << reply.json;
    const Json error = Json::parse(reply.json);
    return error.is_string() ? error.get<std::string>() : error.dump();
  }
  // A copy made under the lock, which is released at the end of the statement; tests that need to
  // change the store take the lock themselves.
  store::StoreSchema live() { return app_->state<AppState>()->store.lock()->handle.store; }
  // Tells a refusal or an inspection from a save, as the fixture itself never creates the file.
  bool saved() { return fs::exists(dir_.path() / "store.json"); }

  testing::TempDir dir_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
  LoopbackServer server_;
};

TEST_F(ProfileCommandsTest, ASubscriptionIsImportedWithItsTrafficAndListed) {
  server_.set_handler([](const Request&) {
    Response response = Response::text(200, kClash);
    response.headers.push_back(
        {"Subscription-Userinfo", "upload=1; download=2; total=3000; expire=1800000000"});
    return response;
  });
  // A null name asks for one taken from the URL: the last path segment with the query cut off, so
  // the token never ends up in the name.
  const Json added =
      ok("import_profile_url", {{"url", server_.url("/sub/clash.yaml?token=s3cret")},
                                {"name", nullptr}});
  EXPECT_EQ(added["name"], "clash.yaml");
  EXPECT_EQ(added["kind"], "remote");
  EXPECT_EQ(added["content"], kClash);
  EXPECT_EQ(added["traffic"],
            Json({{"upload", 1}, {"download", 2}, {"total", 3000}, {"expire", 1800000000}}));
  const std::string id = added["id"];
  EXPECT_EQ(id.size(), 32u);
  // Profile ids are 32 hex digits without hyphens, and index 12 is the version digit of a version
  // 4 UUID.
  EXPECT_EQ(id[12], '4');
  const Json listed = ok("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  // ordered_json keeps keys in insertion order and compares them in that order, so the listing
  // must match the import's answer in key order too.
  EXPECT_EQ(listed[0], added);
  EXPECT_EQ(ok("active_profile_id"), id) << "the first profile becomes active";
  // Reading the file back and comparing whole stores shows that the import was saved and that
  // nothing is lost in writing and parsing.
  EXPECT_EQ(live(), store::parse_store(testing::read_text(dir_.path() / "store.json")).value());

  // A second one leaves the active profile alone; a given name, even empty, wins.
  const Json second =
      ok("import_profile_url", {{"url", server_.url("/other/clash.yaml")}, {"name", ""}});
  EXPECT_EQ(second["name"], "");
  EXPECT_EQ(ok("active_profile_id"), id);
}

TEST_F(ProfileCommandsTest, NamesFromTheUrl) {
  server_.set_handler([](const Request&) { return Response::text(200, kClash); });
  const std::string base = server_.url("");
  struct Case {
    std::string url;
    std::string name;
  };
  // The query is dropped but a fragment stays in the name. A path ending in a slash has no last
  // segment and falls back to "Subscription", and a URL without a path is named by its host and
  // port.
  for (const Case& c : {Case{base + "/a/clash.yaml?x=1", "clash.yaml"},
                        Case{base + "/a/", "Subscription"}, Case{base + "/a/?x=1", "Subscription"},
                        Case{base + "/list#frag", "list#frag"},
                        Case{base, "127.0.0.1:" + std::to_string(server_.port())}}) {
    EXPECT_EQ(ok("import_profile_url", {{"url", c.url}})["name"], c.name) << c.url;
  }
}

TEST_F(ProfileCommandsTest, BadSubscriptionsAndSharedTextStoreNothing) {
  server_.set_handler([](const Request& request) {
    if (request.target == "/missing") return Response::text(404, "no");
    if (request.target == "/html") return Response::text(200, "<!DOCTYPE html><html></html>");
    // 11 << 20 is 11 MiB, sent with status 200, so only the size can be the reason for refusing
    // it.
    if (request.target == "/huge") return Response::text(200, std::string(11 << 20, 'a'));
    if (request.target.starts_with("/gzip-cut")) {
      // Half of a thousand nodes' compressed bytes, framed as if that were all of them.
      std::string nodes = "proxies:\n";
      for (int i = 0; i < 1000; ++i) {
        nodes += "  - {name: n" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " +
                 std::to_string(1000 + i) + ", cipher: aes-128-gcm, password: pw}\n";
      }
      const std::string compressed = platform::testing::gzip_compress(nodes);
      Response response = Response::text(200, compressed.substr(0, compressed.size() / 2));
      response.headers.emplace_back("Content-Encoding", "gzip");
      // The same cut body is sent under both framings, because a transfer that ends properly at
      // the HTTP level must still be caught by the unfinished gzip stream.
      if (request.target.ends_with("chunked")) {
        response.headers.emplace_back("Transfer-Encoding", "chunked");
      }
      return response;
    }
    // Answers any other target, here /binary, with bytes that cannot occur in UTF-8 in front of
    // otherwise valid YAML.
    return Response::text(200, "\xff\xfe proxies: []");
  });
  struct Case {
    std::string source;
    std::string text;  // a prefix of the failure
  };
  // One unreadable link refuses the whole shared text, even though the link before it is good. The
  // last two show that a leading space or an upper-case scheme does not lead to an import;
  // .invalid is a reserved domain that never resolves.
  const std::vector<Case> cases = {
      {server_.url("/missing"), "network: Subscription fetch failed: HTTP 404"},
      {server_.url("/html"), "network: "},
      {server_.url("/huge"), "network: "},
      {server_.url("/binary"), "network: "},
      {server_.url("/gzip-cut"),
       "network: read body: transfer closed before the end of the compressed body (gzip)"},
      {server_.url("/gzip-cut-chunked"),
       "network: read body: transfer closed before the end of the compressed body (gzip)"},
      {"ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#ok\nvmess://not-base64!!\n", "network: "},
      {" https://example.invalid/sub", "network: "},
      {"HTTPS://example.invalid/sub", "network: "},
  };
  for (const Case& c : cases) {
    // Cases are matched by prefix, since what follows "network: " is left open for most of them.
    const std::string error = refused("import_profile_url", {{"url", c.source}});
    EXPECT_TRUE(error.starts_with(c.text)) << c.source.substr(0, 60) << " -> " << error;
  }
  EXPECT_EQ(ok("list_profiles"), Json::array());
  EXPECT_FALSE(saved());
}

TEST_F(ProfileCommandsTest, SharedLinksAndPastedContentBecomeLocalProfiles) {
  // The trailing newline is part of the input: a link copied with its line end is still recognised
  // as a shared node and not as a URL to fetch.
  const Json shared = ok("import_profile_url",
                         {{"url", "ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388#HK-01\n"}});
  EXPECT_EQ(shared["name"], "Shared nodes");
  EXPECT_EQ(shared["kind"], "local");
  // Without a url there is nothing to fetch again, so later updates of such a profile are refused.
  EXPECT_FALSE(shared.contains("url"));
  EXPECT_NE(shared["content"].get<std::string>().find("HK-01"), std::string::npos);
  const Json pasted = ok("import_profile_content", {{"name", ""}, {"content", kClash}});
  EXPECT_EQ(pasted["name"], "");
  EXPECT_EQ(pasted["content"], kClash);
  EXPECT_EQ(ok("list_profiles").size(), 2u);
  // A missing key is refused while the arguments are read and names both the argument and the
  // command; an empty name, as above, is a valid value.
  EXPECT_EQ(refused("import_profile_content", {{"name", "x"}}),
            "invalid args `content` for command `import_profile_content`: command "
            "import_profile_content missing required key content");
}

TEST_F(ProfileCommandsTest, FilesAreReadAsRegularUtf8FilesWithinTheCap) {
  const fs::path dir = dir_.path() / "files";
  fs::create_directories(dir);
  const auto write = [&dir](const std::string& name, const std::string& bytes) {
    testing::write_file(dir / name, bytes);
    return (dir / name).string();
  };
  struct Named {
    std::string file;
    std::string name;
  };
  // Only the last extension is removed. A name that is nothing but a dot and a suffix counts as
  // having no extension and stays whole, the same rule as std::filesystem's stem().
  for (const Named& c : {Named{"home.backup.yaml", "home.backup"}, Named{".yaml", ".yaml"},
                         Named{"plain", "plain"}}) {
    EXPECT_EQ(ok("import_profile_file", {{"path", write(c.file, kClash)}})["name"], c.name)
        << c.file;
  }
  // A link the user picked is followed to the file it names.
  fs::create_symlink(dir / "plain", dir / "link.yaml");
  // The profile takes its name from the link, not from "plain", the file it leads to.
  EXPECT_EQ(ok("import_profile_file", {{"path", (dir / "link.yaml").string()}})["name"], "link");
  const std::size_t before = live().profiles.size();

  const std::string fifo = (dir / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
  // the refusal has to come without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "fifo-link.yaml");
  const std::string missing = (dir / "missing.yaml").string();
  const std::string binary = write("binary.yaml", "proxies: \xff\n");
  // One byte past 8 MiB, 8388609 in all, the smallest file over the cap. It consists of '#' only,
  // so it is valid UTF-8 and would be a mere YAML comment.
  const std::string huge = write("huge.yaml", std::string(8 * 1024 * 1024 + 1, '#'));
  struct Refused {
    std::string path;
    std::string text;
  };
  // The message names the path as the caller gave it, so the FIFO reached through a link is
  // reported under the link's name. The oversized file is worded differently: its path comes
  // first, then the check's own error.
  const std::vector<Refused> cases = {
      {missing, "Failed to read file " + missing + ": No such file or directory (os error 2)"},
      {fifo, "Failed to read file " + fifo + ": expected a regular file"},
      {(dir / "fifo-link.yaml").string(),
       "Failed to read file " + (dir / "fifo-link.yaml").string() + ": expected a regular file"},
      {binary, "Failed to read file " + binary + ": file is not valid UTF-8"},
      {huge, huge + ": network: "},
  };
  for (const Refused& c : cases) {
    const std::string error = refused("import_profile_file", {{"path", c.path}});
    EXPECT_TRUE(error.starts_with(c.text)) << error;
  }
  EXPECT_EQ(live().profiles.size(), before);
}
// A configuration file with a typo is refused as YAML that does not read, naming the file, the
// place and the reason, in both languages, and without a network's word.
TEST_F(ProfileCommandsTest, AFileWithAYamlTypoIsToldAsNotValidYaml) {
  const fs::path file = dir_.path() / "typo.yaml";
  testing::write_file(file, "proxies:\n  - {name: a, type: ss\nrules: []\n");
  const std::string reason =
      "did not find expected ',' or '}' while parsing a flow mapping started at line 2 column 5";
  EXPECT_EQ(refused("import_profile_file", {{"path", file.string()}}),
            file.string() + ": not valid YAML: line 3 column 6: " + reason);
  store::set_message_language("zh");
  EXPECT_EQ(refused("import_profile_file", {{"path", file.string()}}),
            file.string() + ": 不是有效的 YAML：第 3 行第 6 列：" + reason);
  store::set_message_language("en");
  EXPECT_TRUE(live().profiles.empty());
}

// The system would read a path only up to its NUL: link.yaml would be imported in place of the
// file named.
TEST_F(ProfileCommandsTest, APathWithANulCharacterIsRefused) {
  const fs::path dir = dir_.path() / "files";
  fs::create_directories(dir);
  testing::write_file(dir / "link.yaml", kClash);
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // name the real file.
  const std::string named = (dir / "link.yaml").string() + std::string("\0junk", 5);
  EXPECT_EQ(refused("import_profile_file", {{"path", named}}),
            "invalid args `path` for command `import_profile_file`: a path cannot hold a NUL "
            "character (U+0000)");
  store::set_message_language("zh");
  // A path that is nothing but a NUL is refused for the NUL, in the chosen language.
  EXPECT_EQ(refused("import_profile_file", {{"path", std::string(1, '\0')}}),
            "命令参数 `path` 无效（命令 `import_profile_file`）：路径不能含有 NUL 字符 (U+0000)");
  store::set_message_language("en");
  EXPECT_TRUE(live().profiles.empty());
  // The same file without the extra bytes imports, so the NUL alone caused the refusal.
  EXPECT_EQ(ok("import_profile_file", {{"path", (dir / "link.yaml").string()}})["name"], "link");
}


// A file the page read reaches the backend as its bytes in Base64 and meets the same check as one
// read by its path: a byte order mark and every byte kept, bytes that are not UTF-8 refused.
TEST_F(ProfileCommandsTest, FileBytesFromThePageMeetTheChecksOfAFileReadByPath) {
  // The arguments travel as JSON text, which cannot carry bytes that are not UTF-8, so the file's
  // content goes in Base64.
  const auto bytes_of = [](const std::string& bytes) {
    return text::encode_base64(bytes, text::Base64Variant::Standard);
  };
  const std::string marked = "\xEF\xBB\xBF" + std::string(kClash);
  // The page sends the profile's name and the file's name separately: the first is stored, while
  // the second only turns up in the messages below.
  const Json added =
      ok("import_profile_file",
         {{"name", "my.list"}, {"file", "my.list.yaml"}, {"bytes", bytes_of(marked)}});
  EXPECT_EQ(added["name"], "my.list");
  EXPECT_EQ(added["content"], marked);
  const std::size_t before = live().profiles.size();

  // The same bytes are read by path first, to show that both ways give the same reason; only the
  // file is named differently, by full path here and by the page's file name below.
  const fs::path binary = dir_.path() / "binary.yaml";
  const std::string invalid = "proxies:\n  - {name: \"a\xff\", type: direct}\n";
  testing::write_file(binary, invalid);
  EXPECT_EQ(refused("import_profile_file", {{"path", binary.string()}}),
            "Failed to read file " + binary.string() + ": file is not valid UTF-8");
  struct Refused {
    std::string bytes;  // as sent
    std::string text;
  };
  // \xED\xA0\x80 has the shape of a three-byte sequence but encodes U+D800, a surrogate, which
  // UTF-8 does not allow. As for sizes, 8 MiB + 1 is 8388609 bytes, a multiple of three, so that
  // much encodes to exactly 11184812 characters without padding; the junk in the last case starts
  // at character 11184820 and lies beyond it.
  const std::vector<Refused> cases = {
      {bytes_of(invalid), "Failed to read file binary.yaml: file is not valid UTF-8"},
      {bytes_of("proxies: \xED\xA0\x80\n"),
       "Failed to read file binary.yaml: file is not valid UTF-8"},
      {"not base64!", "Failed to read file binary.yaml: "},
      {bytes_of(std::string(8 * 1024 * 1024 + 5, '#')), "binary.yaml: network: "},
      // Only the text that encodes the bytes a read by path takes is decoded: what follows it
      // is never looked at, however much or however bad.
      {bytes_of(std::string(8 * 1024 * 1024 + 6, '#')) + "!!not base64!!", "binary.yaml: network: "},
  };
  for (const Refused& c : cases) {
    const std::string error =
        refused("import_profile_file",
                {{"name", "binary"}, {"file", "binary.yaml"}, {"bytes", c.bytes}});
    EXPECT_TRUE(error.starts_with(c.text)) << error;
  }
  store::set_message_language("zh");
  // Only the leading words follow the language; the reason after the file name stays in English.
  EXPECT_EQ(refused("import_profile_file",
                    {{"name", "binary"}, {"file", "binary.yaml"}, {"bytes", bytes_of(invalid)}}),
            "读取文件失败 binary.yaml: file is not valid UTF-8");
  store::set_message_language("en");
  EXPECT_EQ(live().profiles.size(), before);
}

TEST_F(ProfileCommandsTest, TheGateRefusesWhatTheCurrentSettingsCannotRender) {
  // Custom DNS without an upstream: nothing can be rendered under mihomo.
  app_->state<AppState>()->store.lock()->handle.store.dns.mode = store::DnsMode::Custom;
  // The store was changed in memory under the lock, without a save, so the gate is seen to work
  // from the live settings and saved() can still be false at the end.
  EXPECT_EQ(refused("import_profile_content", {{"name", "n"}, {"content", kClash}}),
            "Profile is incompatible with current mihomo settings and was not imported; check "
            "the profile and DNS settings");
  store::set_message_language("zh");
  EXPECT_EQ(refused("import_profile_content", {{"name", "n"}, {"content", kClash}}),
            "配置与当前 mihomo 设置不兼容，未导入；请检查配置和 DNS 设置");
  // Inspection answers normally where an import is refused, and its status is a fixed word that
  // does not follow the message language.
  EXPECT_EQ(ok("inspect_profile_import", {{"content", kClash}})["status"], "unsupported");
  store::set_message_language("en");
  {
    // DNS goes back to Inherit before the engine changes, so the refusals below come from the
    // converter and not from the missing upstream. The guard ends with the block, ahead of the
    // next command.
    auto live = app_->state<AppState>()->store.lock();
    live->handle.store.dns.mode = store::DnsMode::Inherit;
    live->handle.store.engine.engine = store::EngineKind::SingBox;
  }
  // A proxy type the sing-box converter does not know, which mihomo would take.
  const std::string snell =
      "proxies:\n  - {name: S, type: snell, server: 127.0.0.1, port: 1, psk: k}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [S]}\nrules:\n  - MATCH,G\n";
  EXPECT_EQ(refused("import_profile_content", {{"name", "n"}, {"content", snell}}),
            "Current sing-box converter cannot preserve this profile; switch to mihomo or remove "
            "unsupported features: invalid yaml: Unsupported proxy type: snell");
  // The usual url-test group, without a tolerance: the converter's reason reaches the user.
  const std::string url_test =
      "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, "
      "password: p}\nproxy-groups:\n  - {name: Auto, type: url-test, proxies: [a], url: "
      "'http://www.gstatic.com/generate_204', interval: 300}\nrules:\n  - MATCH,Auto\n";
  // Matched in two parts, the fixed opening and the words that name the cause, so the rest of the
  // converter's sentence may change.
  const std::string why = refused("import_profile_content", {{"name", "n"}, {"content", url_test}});
  EXPECT_TRUE(why.starts_with("Current sing-box converter cannot preserve this profile; switch to "
                              "mihomo or remove unsupported features: "))
      << why;
  EXPECT_NE(why.find("unset tolerance"), std::string::npos) << why;
  const Json report = ok("inspect_profile_import", {{"content", snell}});
  EXPECT_EQ(report["engine"], "singbox");
  EXPECT_EQ(report["status"], "unsupported");
  // Covers the whole test: neither the refused imports nor the inspections have written the store.
  EXPECT_FALSE(saved());
}

// A Shadowsocks cipher mihomo does not know passes rendering, and mihomo refuses the node when it
// starts: the import says so up front, naming the node and the cipher.
TEST_F(ProfileCommandsTest, AShadowsocksCipherMihomoDoesNotKnowIsRefusedAtImport) {
  // Complete apart from the cipher: node, group and rule fit together, so nothing else can be the
  // cause of the refusal.
  const std::string profile =
      "proxies:\n  - {name: Old, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-cbc, "
      "password: p}\nproxy-groups:\n  - {name: G, type: select, proxies: [Old]}\n"
      "rules:\n  - MATCH,G\n";
  EXPECT_EQ(refused("import_profile_content", {{"name", "n"}, {"content", profile}}),
            "Profile is incompatible with mihomo and was not imported: node \"Old\" uses the "
            "Shadowsocks cipher \"aes-128-cbc\", which mihomo does not know");
  EXPECT_EQ(ok("inspect_profile_import", {{"content", profile}})["status"], "unsupported");
  EXPECT_FALSE(saved());
  std::string known = profile;
  // 11 is the length of "aes-128-cbc". With only the cipher exchanged the status turns to
  // compatible, which pins the refusal on that one value.
  known.replace(known.find("aes-128-cbc"), 11, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(ok("inspect_profile_import", {{"content", known}})["status"], "compatible");
}

TEST_F(ProfileCommandsTest, InspectionReportsWithoutSaving) {
  // Holds four nodes despite its name. The vless node counts as "reality" because it carries
  // reality-opts, and the type written Hysteria2 counts as "other".
  const std::string three =
      "proxies:\n"
      "  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
      "  - {name: b, type: vmess, server: 127.0.0.1, port: 2, uuid: "
      "0b6d2b5e-2a4f-4a55-9d8e-4c1f0a2b3c4d, alterId: 0, cipher: auto}\n"
      "  - {name: c, type: vless, server: 127.0.0.1, port: 3, uuid: "
      "0b6d2b5e-2a4f-4a55-9d8e-4c1f0a2b3c4d, reality-opts: {public-key: k}}\n"
      "  - {name: d, type: Hysteria2, server: 127.0.0.1, port: 4, password: p}\n";
  struct Case {
    std::string content;
    std::string status;
    std::size_t nodes;
    Json protocols;
  };
  // Blank text is empty, one byte over 8 MiB is invalid, and a single URL is remote even with
  // blanks and line breaks around it, while two URLs together are invalid. An empty status here
  // means that the case does not fix one.
  const std::vector<Case> cases = {
      {" \n\t\n", "empty", 0, Json::array()},
      {std::string(8 * 1024 * 1024 + 1, 'a'), "invalid", 0, Json::array()},
      {"\n  https://example.invalid/sub  \n", "remote", 0, Json::array()},
      {"https://a.invalid/1\nhttps://a.invalid/2", "invalid", 0, Json::array()},
      {three, "", 4, Json({"ss", "vmess", "reality", "other"})},
  };
  for (const Case& c : cases) {
    const Json report = ok("inspect_profile_import", {{"content", c.content}});
    // Cut to 40 characters so that a failure in the oversized case does not print 8 MiB.
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(report["engine"], "mihomo");
    EXPECT_EQ(report["tested_version"], "mihomo v1.19.30 / sing-box v1.14.1");
    // For the mixed nodes either verdict will do; what that case checks is the node count and the
    // protocol list.
    if (!c.status.empty()) {
      EXPECT_EQ(report["status"], c.status);
    } else {
      EXPECT_TRUE(report["status"] == "compatible" || report["status"] == "unsupported")
          << report["status"];
    }
    EXPECT_EQ(report["node_count"], c.nodes);
    EXPECT_EQ(report["protocols"], c.protocols);
    // The list of capabilities has three entries for each of these inputs, including blank and
    // invalid ones.
    EXPECT_EQ(report["capabilities"].size(), 3u);
  }
  EXPECT_EQ(ok("inspect_profile_import", {{"content", kClash}})["status"], "compatible");
  EXPECT_FALSE(saved());
}

TEST_F(ProfileCommandsTest, RenameAndIntervalRefusalsAndEdits) {
  const std::string id = ok("import_profile_content", {{"name", "a"}, {"content", kClash}})["id"];
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  const std::string args_error = "invalid args `intervalMin` for command `set_profile_interval`: ";
  // In the first case the id is unknown too, so the name is checked before the profile is looked
  // up; U+3000, the ideographic space, counts as blank. The third drops the id's first character:
  // 31 matching characters are not enough.
  const std::vector<Case> cases = {
      {"rename_profile", {{"id", "nope"}, {"name", " \t\u3000"}}, "Name cannot be empty"},
      {"rename_profile", {{"id", "nope"}, {"name", "x"}}, "profile not found"},
      {"rename_profile", {{"id", id.substr(1)}, {"name", "x"}}, "profile not found"},
      {"set_profile_interval", {{"id", "nope"}, {"intervalMin", 5}}, "profile not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.args.dump();
  store::set_message_language("zh");
  EXPECT_EQ(refused("rename_profile", {{"id", id}, {"name", "  "}}), "名称不能为空");
  EXPECT_EQ(refused("rename_profile", {{"id", "nope"}, {"name", "x"}}), "profile not found");
  // The interval has to fit an unsigned 32-bit integer: 4294967296 is one too many, and 4294967295
  // is accepted below. The language is Chinese at this point, yet these refusals are expected in
  // English.
  for (const Json& bad : {Json(-1), Json(1.5), Json("60"), Json(4294967296ULL)}) {
    EXPECT_TRUE(refused("set_profile_interval", {{"id", id}, {"intervalMin", bad}})
                    .starts_with(args_error))
        << bad.dump();
  }
  // Blanks around the name are trimmed before it is stored, so the listing shows "Work".
  ok("rename_profile", {{"id", id}, {"name", "  Work  "}});
  (void)record_auto_update_failure(id, 1000);
  ok("set_profile_interval", {{"id", id}, {"intervalMin", 4294967295U}});
  EXPECT_FALSE(find_auto_update_mark(id)) << "the new interval decides again";
  const Json listed = ok("list_profiles");
  EXPECT_EQ(listed[0]["name"], "Work");
  EXPECT_EQ(listed[0]["update_interval_min"], 4294967295U);
}

TEST_F(ProfileCommandsTest, StatusesFollowTheIntervalTheMarkAndTheLastOutcome) {
  EXPECT_EQ(ok("profile_statuses"), Json::array());
  EXPECT_EQ(ok("active_profile_id"), nullptr);
  {
    // The profiles are put straight into the store because times, outcomes and intervals like
    // these cannot be chosen through an import. The guard is declared after the state it locks, so
    // it is released first, and both are gone before the statuses are asked for.
    auto state = app_->state<AppState>();
    auto store = state->store.lock();
    auto& profiles = store->handle.store.profiles;
    const auto add = [&profiles](std::string id, std::uint32_t interval,
                                 std::optional<std::uint64_t> last,
                                 std::optional<store::UpdateOutcome> outcome) {
      store::Profile profile;
      profile.id = std::move(id);
      profile.update_interval_min = interval;
      profile.last_updated = last;
      profile.last_update = std::move(outcome);
      profiles.push_back(std::move(profile));
    };
    add("local", 0, std::nullopt, std::nullopt);
    add("hourly", 60, 1000, std::nullopt);
    add("failing", 60, 1000,
        store::UpdateOutcome{false, std::nullopt,
                             "fetch https://sub.example/list?token=abcdef123456 failed", 2000});
    add("off", 0, 1000, store::UpdateOutcome{false, std::nullopt, std::nullopt, 3000});
    // Sixty seconds on top of UINT64_MAX - 10 would wrap round to 49, so the sum has to stop at
    // UINT64_MAX.
    add("changed", 1, UINT64_MAX - 10, store::UpdateOutcome{true, store::NodeChanges{1, 2, 3},
                                                            std::nullopt, 4000});
  }
  (void)record_auto_update_failure("failing", 5555 - kFirstRetryDelaySecs);
  (void)record_auto_update_failure("off", 6666);
  const Json statuses = ok("profile_statuses");
  ASSERT_EQ(statuses.size(), 5u);
  const Json null;
  // Comparing the dumped text checks the order of the keys as well, and that absent values are
  // written as null and not left out.
  EXPECT_EQ(statuses[0].dump(),
            Json({{"id", "local"}, {"last_success", null}, {"next_update", null}, {"retry", false},
                  {"failure", null}, {"failure_at", null}, {"using_previous", false},
                  {"changes", null}})
                .dump());
  // An interval is in minutes and times are in seconds: 60 * 60 added to 1000 gives 4600.
  EXPECT_EQ(statuses[1]["next_update"], 1000 + 3600);
  // The mark was set one first retry delay before 5555, so the retry falls at 5555 and replaces
  // the 4600 that the interval alone would give.
  EXPECT_EQ(statuses[2]["retry"], true);
  EXPECT_EQ(statuses[2]["next_update"], 5555);
  // This time comes from the stored outcome, not from the mark, which only decides when to try
  // again.
  EXPECT_EQ(statuses[2]["failure_at"], 2000);
  EXPECT_EQ(statuses[2]["using_previous"], true);
  // The stored failure text contains a URL with a token, and the token must not reach the page.
  EXPECT_EQ(statuses[2]["failure"].get<std::string>().find("abcdef123456"), std::string::npos)
      << statuses[2]["failure"];
  EXPECT_EQ(statuses[3]["retry"], false) << "an interval of 0 never consults the marks";
  EXPECT_EQ(statuses[3]["next_update"], null);
  // A failure stored without a reason still gets a text to show.
  EXPECT_EQ(statuses[3]["failure"], "Update failed");
  EXPECT_EQ(statuses[4]["next_update"], UINT64_MAX);
  EXPECT_EQ(statuses[4]["changes"], Json({{"added", 1}, {"removed", 2}, {"changed", 3}}));
  // The marks are kept by id outside the fixture, so removing the store would not remove them.
  clear_auto_update_mark("failing");
  clear_auto_update_mark("off");
}

TEST_F(ProfileCommandsTest, SwitchAndRemovalWithTheCoreStopped) {
  const std::string a = ok("import_profile_content", {{"name", "a"}, {"content", kClash}})["id"];
  const std::string b = ok("import_profile_content", {{"name", "b"}, {"content", kClash}})["id"];
  const std::string c = ok("import_profile_content", {{"name", "c"}, {"content", kClash}})["id"];
  EXPECT_EQ(refused("set_active_profile", {{"id", "nope"}}), "profile nope not found");
  EXPECT_EQ(refused("remove_profile", {{"id", "nope"}}), "profile nope not found");
  // The first import made a active, so this is a real switch and the first one expected in the
  // event list below.
  EXPECT_EQ(ok("set_active_profile", {{"id", b}}), nullptr);
  EXPECT_EQ(ok("active_profile_id"), b);
  (void)record_auto_update_failure(a, 1);
  ok("remove_profile", {{"id", a}});  // not active: store only
  // Removing a profile drops its mark too, so nothing is left behind for an id that no longer
  // exists.
  EXPECT_FALSE(find_auto_update_mark(a));
  ok("remove_profile", {{"id", b}});  // active with others: c takes over
  EXPECT_EQ(ok("active_profile_id"), c);
  ok("remove_profile", {{"id", c}});  // the last one
  EXPECT_EQ(ok("active_profile_id"), nullptr);
  EXPECT_EQ(ok("list_profiles"), Json::array());
  // Runs what is pending on the main context, so that events posted there have reached the
  // recording shell before they are read.
  testing::drain_main_context();
  // There is one event for each change of the active profile: the switch to b, c taking over, and
  // an empty id once none is left. Removing a, which was not active, sends none.
  EXPECT_EQ(shell_.payloads("main", "profile://switched"),
            (std::vector<std::string>{testing::quoted(b), testing::quoted(c), "\"\""}));
  EXPECT_FALSE(shell_.payloads("main", "core://status").empty());
  EXPECT_EQ(live(), store::parse_store(testing::read_text(dir_.path() / "store.json")).value());

  const std::string d = ok("import_profile_content", {{"name", "d"}, {"content", kClash}})["id"];
  app_->state<AppState>()->exit_state = ExitState::Preparing;
  // The id is a real one, so the refusal comes from the pending exit, and the profile is still
  // there afterwards.
  for (const char* command : {"set_active_profile", "remove_profile"}) {
    EXPECT_EQ(refused(command, {{"id", d}}),
              "Application is preparing to exit; retry after canceling exit");
  }
  EXPECT_EQ(live().profiles.size(), 1u);
}

TEST_F(ProfileCommandsTest, UpdateNowSettlesTheAutomaticSideOnlyOnSuccess) {
  std::string body = kClash;
  server_.set_handler([&body](const Request&) { return Response::text(200, body); });
  const std::string remote = ok("import_profile_url", {{"url", server_.url("/r.yaml")}})["id"];
  const std::string local =
      ok("import_profile_content", {{"name", "l"}, {"content", kClash}})["id"];
  (void)record_auto_update_failure(remote, 1);
  (void)record_auto_update_failure(local, 1);
  // A profile without a url and an id that does not exist get the same answer.
  EXPECT_EQ(refused("update_profile", {{"id", local}}), "profile not found or has no url");
  EXPECT_EQ(refused("update_profile", {{"id", "nope"}}), "profile not found or has no url");
  EXPECT_TRUE(find_auto_update_mark(local)) << "a failed update leaves the mark";
  const Json updated = ok("update_profile", {{"id", remote}});
  EXPECT_EQ(updated["last_update"]["ok"], true);
  // The remote profile was imported first and keeps its place, and the reply equals what the list
  // now holds.
  EXPECT_EQ(ok("list_profiles")[0], updated);
  EXPECT_FALSE(find_auto_update_mark(remote));
  // No successful update has cleared this mark, so the test removes it itself.
  clear_auto_update_mark(local);
}

}  // namespace
}  // namespace korvalen::desktop
