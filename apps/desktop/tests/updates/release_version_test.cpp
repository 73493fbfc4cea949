/*
 * Pins down when one version string counts as newer than another and when a minisign signature is
 * accepted. The version test sends a table of offered and running pairs through is_newer_release.
 * The signature test makes two throwaway key pairs, parses the public half of one and gives
 * verify_minisign good, altered, foreign and malformed signatures. The two tests share no state.
 */
#include "updates/release_version.h"

#include <gtest/gtest.h>

#include "updates/minisign.h"
#include "signing_key.h"

namespace korvalen::desktop {
namespace {

TEST(ReleaseVersion, OnlyAHigherVersionIsNewer) {
  // Build metadata takes part in this order, unlike in Semantic Versioning precedence: 1.2.3+1
  // beats plain 1.2.3. The malformed rows with digits run against 1.0.0, which their numbers would
  // beat, so false means rejected and not merely lower.
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},
      {"v1.3.0", "1.2.9", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.2", "1.2.3", false},
      {"1.10.0", "1.9.0", true},
      {"1.2.3", "1.2.3-rc.1", true},     // a release ranks above its pre-releases
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3-rc.2", "1.2.3-rc.1", true},
      {"1.2.3-rc.10", "1.2.3-rc.9", true},  // numeric identifiers by value
      {"1.2.3-rc", "1.2.3-1", true},        // alphanumeric above numeric
      {"1.2.3-rc.1.1", "1.2.3-rc.1", true},
      {"1.2.3+2", "1.2.3+1", true},
      {"1.2.3+1", "1.2.3", true},
      {"1.2.3", "1.2.3+1", false},
      {"01.2.3", "1.0.0", false},  // malformed: never offered
      {"1.2", "1.0.0", false},
      {"1.2.3-", "1.0.0", false},
      {"1.2.3-01", "1.0.0", false},
      {"1.2.3.4", "1.0.0", false},
      {"", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_release(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
  }
}

TEST(Minisign, AcceptsSignaturesOfTheKeyOnlyAndReturnsTheSignedComment) {
  const testing::SigningKey key;
  const testing::SigningKey other;
  const auto public_key = parse_minisign_public_key(key.public_key_config()).value();
  EXPECT_EQ(parse_minisign_public_key(key.public_key_line()).value().key, public_key.key);
  const std::string data = "package bytes";
  // The prehashed and the legacy form must both verify with the one parsed key and hand back the
  // trusted comment.
  for (const bool legacy : {false, true}) {
    const auto verified = verify_minisign(data, key.sign_file(data, "version:1.0.0", legacy),
                                          public_key);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, "version:1.0.0");
  }
  EXPECT_EQ(verify_minisign(data, key.sign(data, "c"), public_key).value(), "c")
      << "the Base64 form of the file";

  EXPECT_EQ(verify_minisign("package bytez", key.sign(data, "c"), public_key).error(),
            "signature verification failed");
  const auto foreign = verify_minisign(data, other.sign(data, "c"), public_key);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find(", not with the update key "), std::string::npos)
      << foreign.error();
  // The comment is bound by the global signature: changing it breaks the signature.
  std::string file = key.sign_file(data, "version:1.0.0");
  // Both strings are 13 characters long, so the file keeps its layout and only the comment
  // differs. The signature over the data still holds, which is why the error names the comment's
  // signature.
  file.replace(file.find("version:1.0.0"), 13, "version:9.0.0");
  EXPECT_EQ(verify_minisign(data, file, public_key).error(),
            "trusted comment signature verification failed");
  for (const char* bad : {"", "untrusted comment: x\n", "bm90IGEgc2lnbmF0dXJl", "@@@"}) {
    EXPECT_FALSE(verify_minisign(data, bad, public_key)) << bad;
  }
  for (const char* bad : {"", "RWQ=", "not base64"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvalen::desktop
