/*
 * Checks Base64 encoding and decoding in four variants, made from two alphabets with and without
 * padding. Fixed vectors anchor the results, random bytes test round trips and lengths, and a
 * table fixes the exact refusal messages. A last test crosses each variant with every other to
 * show that a text is either refused or decodes to the same bytes, never to different ones.
 */
#include "korvalen/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvalen::text {
namespace {

constexpr Base64Variant kVariants[] = {Base64Variant::Standard, Base64Variant::StandardNoPad,
                                       Base64Variant::UrlSafe, Base64Variant::UrlSafeNoPad};

bool is_padded(Base64Variant variant) {
  return variant == Base64Variant::Standard || variant == Base64Variant::UrlSafe;
}

// Takes the generator by reference so that successive calls continue its sequence and give
// different bytes. The distribution uses int because the standard does not allow character types
// there; the result is then narrowed to char.
std::string random_bytes(std::mt19937& random, std::size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(byte(random)));
  return bytes;
}

TEST(Base64, KnownVectors) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes, Base64Variant::Standard), c.padded);
    EXPECT_EQ(encode_base64(c.bytes, Base64Variant::StandardNoPad), c.unpadded);
    EXPECT_EQ(decode_base64(c.padded, Base64Variant::Standard).value(), c.bytes);
    // Decoding these texts with the URL alphabet works because none of them contains a character
    // on which the two alphabets differ.
    EXPECT_EQ(decode_base64(c.unpadded, Base64Variant::UrlSafeNoPad).value(), c.bytes);
  }
  // The two alphabets differ in the last two characters only.
  EXPECT_EQ(encode_base64("\xFB\xFF", Base64Variant::Standard), "+/8=");
  // The bits of 0xFB 0xFF split into the values 62, 63 and 60. The first two are exactly the
  // values the alphabets write differently, and 60 is 8 in both.
  EXPECT_EQ(encode_base64("\xFB\xFF", Base64Variant::UrlSafe), "-_8=");
  EXPECT_EQ(encode_base64("\xFB\xFF", Base64Variant::UrlSafeNoPad), "-_8");
  EXPECT_EQ(decode_base64("-_8", Base64Variant::UrlSafeNoPad).value(), "\xFB\xFF");
}

TEST(Base64, EveryVariantRoundTripsRandomBytes) {
  // The fixed seed repeats the same sequence on each run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240611);
  for (const Base64Variant variant : kVariants) {
    // Lengths from 0 to 20 cover the empty input and, several times over, each possible remainder
    // after groups of three bytes.
    for (std::size_t length = 0; length <= 20; ++length) {
      for (int round = 0; round < 8; ++round) {
        const std::string bytes = random_bytes(random, length);
        const std::string text = encode_base64(bytes, variant);
        // Integer division rounds up to whole groups with padding and to whole characters without.
        // For 4 bytes the padded length is 6 / 3 * 4 = 8 and the unpadded length is 18 / 3 = 6.
        const std::size_t expected_length =
            is_padded(variant) ? (length + 2) / 3 * 4 : (length * 4 + 2) / 3;
        EXPECT_EQ(text.size(), expected_length);
        const auto decoded = decode_base64(text, variant);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, bytes);
      }
    }
  }
}

TEST(Base64, RefusesWithWhatAndWhere) {
  struct Case {
    std::string text;
    Base64Variant variant;
    // The whole message is compared, so offsets are part of the contract. They count bytes from 0,
    // and the first of several bad bytes is the one reported; a multi-byte character is reported
    // by its lead byte.
    std::string message;
  };
  // The last symbol is given as its character code. In QR the R, code 82, has the value 17, or
  // 010001; one byte needs only its top two bits, so the low four must be zero and are not. In QUJ
  // the J has the value 9, or 001001, and its low two bits must be zero. A single leftover
  // character is reported as a length error even when padding follows it, as in A===.
  const std::vector<Case> cases = {
      {"Zm9*", Base64Variant::Standard, "invalid byte 0x2a at offset 3"},
      {"Zm 9v", Base64Variant::StandardNoPad, "invalid byte 0x20 at offset 2"},
      {"Zm9v\n", Base64Variant::StandardNoPad, "invalid byte 0x0a at offset 4"},
      {"Zm9v\r\nZm9v", Base64Variant::Standard, "invalid byte 0x0d at offset 4"},
      {"\tZm9v", Base64Variant::UrlSafe, "invalid byte 0x09 at offset 0"},
      {"Zm9v\xC3\xA9", Base64Variant::UrlSafeNoPad, "invalid byte 0xc3 at offset 4"},
      {"+/8=", Base64Variant::UrlSafe, "invalid byte 0x2b at offset 0"},
      {"a/8", Base64Variant::UrlSafeNoPad, "invalid byte 0x2f at offset 1"},
      {"-_8=", Base64Variant::Standard, "invalid byte 0x2d at offset 0"},
      {"a_8", Base64Variant::StandardNoPad, "invalid byte 0x5f at offset 1"},
      // Set bits after the last byte.
      {"QR==", Base64Variant::Standard, "invalid last symbol 82 at offset 1"},
      {"QR", Base64Variant::UrlSafeNoPad, "invalid last symbol 82 at offset 1"},
      {"QUJ=", Base64Variant::UrlSafe, "invalid last symbol 74 at offset 2"},
      {"QUJ", Base64Variant::StandardNoPad, "invalid last symbol 74 at offset 2"},
      // Padding must be exactly what the data length asks for, and only at the end.
      {"Zg=", Base64Variant::Standard, "invalid padding"},
      {"Zg", Base64Variant::Standard, "invalid padding"},
      {"Zm8", Base64Variant::UrlSafe, "invalid padding"},
      {"Zm8==", Base64Variant::Standard, "invalid padding"},
      {"Zg===", Base64Variant::Standard, "invalid padding"},
      {"====", Base64Variant::Standard, "invalid padding"},
      {"Zm9v====", Base64Variant::UrlSafe, "invalid padding"},
      {"Zg==Zg==", Base64Variant::Standard, "invalid padding"},
      {"Z=g=", Base64Variant::Standard, "invalid padding"},
      {"Zg==", Base64Variant::StandardNoPad, "invalid padding"},
      {"Zm8=", Base64Variant::UrlSafeNoPad, "invalid padding"},
      // One character is less than a byte.
      {"Z", Base64Variant::StandardNoPad, "invalid length"},
      {"Zm9vY", Base64Variant::UrlSafeNoPad, "invalid length"},
      {"Zm9vY===", Base64Variant::Standard, "invalid length"},
      {"A===", Base64Variant::UrlSafe, "invalid length"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_base64(c.text, c.variant);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

TEST(Base64, TextsOfOneVariantNeverDecodeDifferentlyInAnother) {
  std::mt19937 random(7);
  for (const Base64Variant from : kVariants) {
    for (const Base64Variant to : kVariants) {
      for (std::size_t length = 0; length <= 20; ++length) {
        const std::string bytes = random_bytes(random, length);
        const std::string text = encode_base64(bytes, from);
        const auto decoded = decode_base64(text, to);
        // Refusal is acceptable here, since the text may contain characters the other alphabet
        // lacks. What must not happen is success with different bytes.
        if (decoded) {
          EXPECT_EQ(*decoded, bytes) << text;
        }
        // Where the padding rules differ and a partial group exists, only one side accepts it.
        if (is_padded(from) != is_padded(to) && length % 3 != 0) {
          // For 4 bytes a padded text has 8 characters ending in two equals signs and an unpadded
          // one has 6, so neither side accepts the other's form. Lengths divisible by 3 are left
          // out because they need no padding and look the same under both rules.
          EXPECT_FALSE(decoded) << text;
        }
      }
    }
  }
  // Texts with characters of one alphabet only fail in the other.
  EXPECT_FALSE(decode_base64("ab+/", Base64Variant::UrlSafe));
  EXPECT_FALSE(decode_base64("ab-_", Base64Variant::Standard));
  // The same two texts are accepted in their own alphabet. Both are complete groups of four, so
  // the refusals above come from the alphabet and not from padding or length.
  EXPECT_TRUE(decode_base64("ab+/", Base64Variant::Standard));
  EXPECT_TRUE(decode_base64("ab-_", Base64Variant::UrlSafeNoPad));
}

}  // namespace
}  // namespace korvalen::text
