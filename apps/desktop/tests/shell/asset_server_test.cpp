/*
 * Runs the asset server against a small table of Brotli streams that a fixture builds afresh for
 * each of its tests. Requests go through serve(), which passes the table, one origin and one base
 * policy to serve_asset; the returned status, type, body and policy are then compared. Other tests
 * call the lookup, hash, policy and content-type functions directly, so a failure can be placed in
 * one step. The last tests need no fixture: they check key normalisation, the table linked into
 * the program and the script that carries an event to the page.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/page_bridge.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kOrigin = "kvui://app";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// `size` goes in as the buffer's capacity and comes back as the number of bytes written, so the
// resize cuts off the unused zeros behind the stream.
std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Two inline scripts go with the two hashes in `page_`, and the placeholder in the style tag is
// what a served page has replaced by its nonce.
const std::string kDocument =
    "<!doctype html><html><head><script>boot()</script>"
    "<style nonce=\"__KORVALEN_STYLE_NONCE__\">.a{}</style></head>"
    "<body><script>done()</script></body></html>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// A table like the built UI's: sorted keys, one script hash for every page and two of the
// document's own.
class AssetServerTest : public ::testing::Test {
 protected:
  AssetServerTest() {
    streams_ = {compress("body{}"), compress("console.log(1)"), compress("<svg/>"),
                compress(kPng),     compress(kDocument),        compress("licence")};
    // Five bytes are too few for the whole stream, so the key exists but its content cannot be
    // decompressed.
    broken_ = compress("let broken = 1;").substr(0, 5);
    assets_ = {{"/assets/app.css", streams_[0]},    {"/assets/app.js", streams_[1]},
               {"/assets/broken.js", broken_},      {"/assets/de-x1.svg", streams_[2]},
               {"/assets/logo.png", streams_[3]},   {"/index.html", streams_[4]},
               {"/licenses/flags.txt", streams_[5]}};
    table_.assets = assets_;
    table_.global_hashes = global_;
    table_.pages = pages_;
  }

  AssetResponse serve(std::string_view uri) { return serve_asset(table_, kOrigin, uri, kPolicy); }

  std::vector<std::string> streams_;
  std::string broken_;
  std::vector<EmbeddedAsset> assets_;
  const PolicyHash global_[1] = {{PolicyHashKind::Script, "'sha256-global'"}};
  const PolicyHash page_[2] = {{PolicyHashKind::Script, "'sha256-first'"},
                               {PolicyHashKind::Script, "'sha256-second'"}};
  const PageHashes pages_[1] = {{"/index.html", page_}};
  AssetTable table_;
};

TEST_F(AssetServerTest, FindsAndDecompressesByExactKey) {
  EXPECT_EQ(find_asset(table_, "/assets/app.js"), "console.log(1)");
  EXPECT_EQ(find_asset(table_, "/assets/APP.js"), std::nullopt);
  // A stream that fails to decode gives the same empty result as a key that is missing.
  EXPECT_EQ(find_asset(table_, "/assets/broken.js"), std::nullopt);
}

TEST_F(AssetServerTest, PageHashesAreTheGlobalOnesThenThePagesOwn) {
  std::vector<std::string_view> texts;
  for (const auto& hash : page_hashes(table_, "/index.html")) texts.push_back(hash.text);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"'sha256-global'", "'sha256-first'",
                                                  "'sha256-second'"}));
  // A path without an entry in `pages_` still gets the global hash: one here against three for the
  // document.
  EXPECT_EQ(page_hashes(table_, "/assets/app.js").size(), 1u);
}

TEST_F(AssetServerTest, EveryRouteOfTheAppIsServedTheDocumentWithItsPolicy) {
  // Query and fragment do not change the result, an empty path means the document, and a route
  // with no asset, such as /profiles, falls back to it. The last address shows that a foreign
  // origin gets the document too.
  for (const char* uri :
       {"kvui://app/index.html?notifications=1", "kvui://app/index.html?goto=settings",
        "kvui://app/", "kvui://app", "kvui://app/profiles", "kvui://app/index.html#top",
        "https://elsewhere.example/index.html"}) {
    const AssetResponse response = serve(uri);
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.content_type, "text/html") << uri;
    EXPECT_NE(response.body.find("boot()"), std::string::npos) << uri;
    EXPECT_TRUE(response.content_security_policy) << uri;
  }
}

TEST_F(AssetServerTest, PagePolicyAddsTheHashesAndAFreshStyleNonce) {
  const AssetResponse first = serve("kvui://app/index.html");
  const AssetResponse second = serve("kvui://app/index.html");
  ASSERT_TRUE(first.content_security_policy && second.content_security_policy);
  // The hashes follow the sources script-src already has, and the nonce does the same in
  // style-src. The match covers the whole policy, so an extra or reordered directive fails; the
  // one group captures the nonce's digits.
  const std::regex shape(
      "default-src 'self'; script-src 'self' 'sha256-global' 'sha256-first' 'sha256-second'; "
      "style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)'");
  std::smatch one, two;
  ASSERT_TRUE(std::regex_match(*first.content_security_policy, one, shape))
      << *first.content_security_policy;
  ASSERT_TRUE(std::regex_match(*second.content_security_policy, two, shape));
  EXPECT_NE(one[1].str(), two[1].str());
  // The body must carry the same digits as the policy: once style-src holds a nonce, browsers
  // ignore 'unsafe-inline' and block a style whose nonce differs.
  EXPECT_NE(first.body.find("nonce=\"" + one[1].str() + "\""), std::string::npos);
  EXPECT_EQ(first.body.find(kStyleNoncePlaceholder), std::string::npos);
}

TEST_F(AssetServerTest, NoncesAndHashesCreateTheirDirectiveWhenThePolicyLacksIt) {
  // Two placeholders must give two nonces in the policy. The base has neither script-src nor
  // style-src, so both are created, starting from 'self'.
  std::string document =
      "<style nonce=\"__KORVALEN_STYLE_NONCE__\"></style>"
      "<style nonce=\"__KORVALEN_STYLE_NONCE__\"></style>";
  const std::string policy =
      build_page_policy("default-src 'self'", {{PolicyHashKind::Script, "'sha256-x'"}}, document);
  EXPECT_TRUE(std::regex_match(policy, std::regex("default-src 'self'; script-src 'self' "
                                                  "'sha256-x'; style-src 'self' 'nonce-([0-9]+)' "
                                                  "'nonce-([0-9]+)'")))
      << policy;
}

TEST_F(AssetServerTest, ContentTypeBySignatureThenByTheRequestedExtension) {
  EXPECT_EQ(serve("kvui://app/assets/app.css").content_type, "text/css");
  EXPECT_EQ(serve("kvui://app/assets/app.js").content_type, "text/javascript");
  EXPECT_EQ(serve("kvui://app/assets/logo.png").content_type, "image/png");
  EXPECT_EQ(serve("kvui://app/licenses/flags.txt").content_type, "text/plain");
  // The escaped %2F is decoded before the lookup, so this finds /assets/de-x1.svg.
  const AssetResponse flag = serve("kvui://app/assets%2Fde-x1.svg");
  EXPECT_EQ(flag.body, "<svg/>");
  EXPECT_EQ(flag.content_type, "image/svg+xml");
  EXPECT_FALSE(flag.content_security_policy);
  // A signature never overrides the ".svg" of the request.
  EXPECT_EQ(content_type_for("/x.svg", kPng), "image/svg+xml");
  // With no extension to go by, the doctype decides, whatever its case and despite leading blanks.
  EXPECT_EQ(content_type_for("/x", "  <!DOCTYPE html>"), "text/html");
}

TEST_F(AssetServerTest, AnAssetThatDoesNotDecodeFallsBackToTheDocument) {
  const AssetResponse response = serve("kvui://app/assets/broken.js");
  EXPECT_NE(response.body.find("boot()"), std::string::npos);
  EXPECT_TRUE(response.content_security_policy);
}

TEST_F(AssetServerTest, WithoutTheDocumentAnUnknownPathIsAnError) {
  // Index 5 is /index.html, the sixth of the seven sorted entries. The table is set again
  // afterwards because it was given the list before the removal.
  assets_.erase(assets_.begin() + 5);
  table_.assets = assets_;
  const AssetResponse response = serve("kvui://app/nothing");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_NE(response.body.find("nothing"), std::string::npos);
}

TEST(AssetKeyTest, SegmentsAreJoinedBehindOneSlash) {
  EXPECT_EQ(asset_key("assets/index.css"), "/assets/index.css");
  EXPECT_EQ(asset_key("assets\\a.svg"), "/assets/a.svg");
  // Empty and "." segments are dropped, so the four parts of a//./b leave two.
  EXPECT_EQ(asset_key("a//./b"), "/a/b");
  EXPECT_EQ(asset_key(""), "/index.html");
}

TEST(EmbeddedAssetTableTest, HoldsTheDocumentUnderSortedKeys) {
  const AssetTable& table = embedded_asset_table();
  ASSERT_FALSE(table.assets.empty());
  for (std::size_t i = 1; i < table.assets.size(); ++i) {
    // Strictly less, so a duplicate key fails as well as a misplaced one.
    EXPECT_LT(table.assets[i - 1].key, table.assets[i].key);
  }
  const auto document = find_asset(table, "/index.html");
  ASSERT_TRUE(document);
#if defined(KORVALEN_WEB_UI_EMBEDDED)
  // The stored document must still hold the placeholder, since nonces are put in per request.
  EXPECT_NE(document->find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_EQ(page_hashes(table, "/index.html").size(), table.global_hashes.size() + 2);
#endif
}

TEST(PageBridgeTest, EventsReachThePageAsTwoStringLiterals) {
  // Quotes, the newline and U+2028 must arrive escaped, as a raw line break would end the string
  // literal early. The leading test makes the script do nothing on a page without the bridge
  // object.
  EXPECT_EQ(event_delivery_script("core://status", "{\"state\":\"Stopped\"}\n\u2028"),
            "window.__korvalen && window.__korvalen.__deliver(\"core://status\", "
            "\"{\\\"state\\\":\\\"Stopped\\\"}\\n\\u2028\");");
}

}  // namespace
}  // namespace korvalen::desktop
