// The binary rule-set check held against the real sing-box: every set sing-box compiles passes it
// and every set it passes is one `sing-box check` accepts in a configuration; damaged sets are
// refused with their reason, bombs without being decoded whole.

#include "korvalen/convert/binary_rule_set.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../korvalen-platform/tests/support/real_engines.h"
#include "../../../korvalen-platform/tests/support/temp_dir.h"
#include "korvalen/platform/process.h"

namespace korvalen::convert {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The bytes come back unaltered, NULs and line ends included. A file that cannot be opened yields
// an empty string instead of an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file. It is therefore complete on disk before sing-box is started to read it.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only an exit code of 0 counts as success. A process that cannot be started or waited for gives
// false too, just as a refusal by sing-box does.
bool sing_box_succeeds(std::vector<std::string> arguments) {
  platform::SpawnRequest request;
  request.executable = korvalen::testing::real_sing_box();
  request.arguments = std::move(arguments);
  auto process = platform::spawn_process(request);
  if (!process) return false;
  auto status = process->wait();
  return status && status->exited_with(0);
}

// "SRS", `version` and `rules` (the decoded content) compressed by zlib.
std::string binary_set(const std::string& rules, char version = 2) {
  // compressBound gives the worst-case size, so compress cannot run out of room. `length` goes in
  // as the capacity and comes out as the bytes written, and the final substr cuts the string to
  // that.
  std::string compressed(compressBound(rules.size()), '\0');
  uLongf length = compressed.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
                     reinterpret_cast<const Bytef*>(rules.data()), rules.size()),
            Z_OK);
  // `version` is appended as a raw byte, not as a digit: the default puts 0x02 at index 3, right
  // before the zlib stream.
  return std::string("SRS") + version + compressed.substr(0, length);
}

class BinaryRuleSet : public ::testing::Test {
 protected:
  void SetUp() override { KV_REAL_ENGINE(korvalen::testing::real_sing_box()); }

  // The set sing-box compiles from `source`.
  std::string compiled(const Json& source) {
    // The counter gives each set its own file name, so a test may compile and check several sets
    // in one directory without overwriting any.
    const fs::path json = dir_.path() / ("set-" + std::to_string(++sets_) + ".json");
    const fs::path srs = fs::path(json).replace_extension(".srs");
    write_bytes(json, source.dump());
    // A failed compile is recorded and the function goes on, because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    EXPECT_TRUE(sing_box_succeeds({"rule-set", "compile", "-o", srs.string(), json.string()}))
        << source.dump();
    return read_bytes(srs);
  }

  // Whether `sing-box check` takes a configuration whose route holds `set` as a local set.
  bool engine_accepts(const std::string& set) {
    const fs::path srs = dir_.path() / ("checked-" + std::to_string(++sets_) + ".srs");
    write_bytes(srs, set);
    // The route rule names the set by its tag "geo" and sends matches to "direct", so the set is
    // both defined and used, and both tags resolve inside this small configuration.
    const Json config = {
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rule_set", Json::array({{{"type", "local"},
                                     {"tag", "geo"},
                                     {"format", "binary"},
                                     {"path", srs.string()}}})},
          {"rules", Json::array({{{"rule_set", Json::array({"geo"})}, {"outbound", "direct"}}})}}}};
    // The counter was already raised for the .srs name, so config-N.json always goes with
    // checked-N.srs.
    const fs::path file = dir_.path() / ("config-" + std::to_string(sets_) + ".json");
    write_bytes(file, config.dump());
    return sing_box_succeeds({"check", "-c", file.string()});
  }

  platform::testing::TempDir dir_;
  int sets_ = 0;
};

// Each source goes through the same round trip: compiled by sing-box, checked here, then handed
// back to sing-box inside a configuration. The sources run from a set without rules to large
// domain and address lists, an inverted rule and a logical rule with nested ones.
TEST_F(BinaryRuleSet, EverySetSingBoxCompilesPassesAndSingBoxTakesIt) {
  std::vector<std::string> domains;
  for (int i = 0; i < 3000; ++i) domains.push_back("d" + std::to_string(i) + ".example");
  std::vector<std::string> cidrs;
  for (int i = 0; i < 300; ++i) {
    cidrs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  cidrs.push_back("2001:db8::/32");
  const std::vector<Json> sources = {
      {{"version", 3}, {"rules", Json::array()}},
      {{"version", 3}, {"rules", Json::array({{{"ip_cidr", Json::array({"203.0.113.0/24"})}}})}},
      {{"version", 1}, {"rules", Json::array({{{"domain_suffix", Json::array({"a.example"})}}})}},
      {{"version", 3},
       {"rules", Json::array({{{"domain", domains},
                               {"domain_suffix", Json::array({"cn", "example.org"})},
                               {"domain_keyword", Json::array({"keyword", "other"})},
                               {"domain_regex", Json::array({"^ads?\\."})}},
                              {{"ip_cidr", cidrs}, {"invert", true}}})}},
      {{"version", 3},
       {"rules",
        Json::array({{{"type", "logical"},
                      {"mode", "or"},
                      {"rules", Json::array({{{"domain", Json::array({"x.example"})}},
                                             {{"source_ip_cidr", Json::array({"192.0.2.0/24"})},
                                              {"port", Json::array({443, 80})}}})}}})}},
  };
  for (const Json& source : sources) {
    SCOPED_TRACE(source.dump().substr(0, 200));
    const std::string set = compiled(source);
    auto checked = check_binary_rule_set(set);
    ASSERT_TRUE(checked) << checked.error();
    // Only top-level rules count: the logical source holds two nested rules but must report 1, and
    // the empty source 0.
    EXPECT_EQ(checked->rules, source.at("rules").size());
    EXPECT_TRUE(engine_accepts(set));
  }
}

TEST_F(BinaryRuleSet, ADamagedSetIsRefusedWithItsReason) {
  const std::string set =
      compiled({{"version", 3},
                {"rules", Json::array({{{"domain_suffix", Json::array({"example.com"})}},
                                       {{"ip_cidr", Json::array({"10.0.0.0/8"})}}})}});
  // The content is unpacked so that cases can damage the rules themselves and still wrap them in a
  // valid stream. Decoding skips the four head bytes. Z_FINISH requires the whole stream to fit in
  // one call, so content over 4096 bytes would fail the assertion rather than be cut silently.
  std::string rules;
  {
    z_stream stream{};
    ASSERT_EQ(inflateInit(&stream), Z_OK);
    std::string out(4096, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(set.data() + 4));
    stream.avail_in = static_cast<uInt>(set.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    rules = out.substr(0, out.size() - stream.avail_out);
    inflateEnd(&stream);
  }
  // The undamaged rules must pass after recompression; otherwise the refusals below could come
  // from binary_set and not from the damage.
  ASSERT_TRUE(check_binary_rule_set(binary_set(rules)));

  // `newer` differs from the good set only in its version byte at index 3. `garbage` keeps six
  // bytes, the four of the head and the two of the zlib header, so that its first 0xFF is read as
  // the start of a deflate block.
  std::string newer = set;
  newer[3] = 6;
  // 0xFF opens a deflate block of the reserved type.
  std::string garbage = set.substr(0, 6) + std::string(64, '\xFF');
  // One rule of 64 Mi empty keywords (a count the cap allows), and zeros enough for more.
  std::string keyword_bomb("\x01\x00\x03\x80\x80\x80\x20", 7);
  // The count 80 80 80 20 holds seven bits per byte, lowest first: 0x20 << 21 = 67108864. Each
  // zero then reads as the length of an empty keyword, so the decoded size is what must stop this
  // set.
  keyword_bomb += std::string(65 * 1024 * 1024, '\0');
  // `reason` is only the beginning of the expected message, so a case may leave out the tail.
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // The order matters, since the last loop picks cases by index. Strings holding NUL bytes carry
  // an explicit length, because a literal would otherwise end at the first one. Rules are numbered
  // from 0: raising the count from 2 to 3 makes the absent one rule[2]. Dropping four bytes
  // removes just the zlib checksum, so all rules decode but the stream never ends. In the 4 GiB
  // case the length 80 80 80 80 10 is 0x10 << 28 = 4294967296, refused from the count alone as no
  // keyword bytes follow.
  const std::vector<Case> cases = {
      {"html", "<html>blocked</html>", "not a binary rule set"},
      {"head only", "SRS\x02", "the compressed data ends before its end"},
      {"a newer format", newer, "format version 6 is not one sing-box 1.14 reads"},
      {"cut short", set.substr(0, set.size() - 6), "the compressed data ends before its end"},
      {"without its checksum", set.substr(0, set.size() - 4),
       "the compressed data ends before its end"},
      {"garbage after the head", garbage, "the compressed data is damaged (invalid block type)"},
      {"bytes after the stream", set + "more", "data follows the compressed rules"},
      {"rules cut short", binary_set(rules.substr(0, rules.size() - 3)), "rule[1] ends early"},
      {"a byte after the rules", binary_set(rules + '\0'), "bytes follow the last rule"},
      {"more rules counted than held", binary_set('\x03' + rules.substr(1)), "rule[2] ends early"},
      {"an unknown item", binary_set(std::string("\x01\x00\x7F\xFF\x00", 5)),
       "rule[0]: an item of type 127, which a geo rule set does not hold"},
      {"an unknown rule type", binary_set(std::string("\x01\x02", 2)), "rule[0]: a rule of type 2"},
      {"an invert flag of 2", binary_set(std::string("\x01\x00\xFF\x02", 4)),
       "rule[0]: an invert flag of 2"},
      {"an address of 5 bytes",
       binary_set(std::string("\x01\x00\x06\x01\0\0\0\0\0\0\0\x01\x05", 13) + "12345" +
                  std::string("\x05", 1) + "12345\xFF" + std::string(1, '\0')),
       "rule[0]: an address of 5 bytes"},
      {"64 Mi empty keywords", binary_set(keyword_bomb),
       "the rules decode to more than 67108864 bytes"},
      {"a keyword of 4 GiB", binary_set(std::string("\x01\x00\x03\x01\x80\x80\x80\x80\x10", 9)),
       "rule[0]: a count of 4294967296 is too large"},
      {"zeros after an empty set", binary_set(std::string(65 * 1024 * 1024, '\0')),
       "bytes follow the last rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_binary_rule_set(c.bytes);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.reason)) << checked.error();
  }
  // sing-box too refuses rules cut short or unknown to it (a stream cut after its last rule it
  // takes).
  for (const Case* c : {&cases[7], &cases[9], &cases[10]}) {
    SCOPED_TRACE(c->name);
    EXPECT_FALSE(engine_accepts(c->bytes));
  }
}

}  // namespace
}  // namespace korvalen::convert
