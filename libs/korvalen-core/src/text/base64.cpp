/*
 * Encodes and decodes Base64 in the standard and the URL-safe alphabet, each with or without
 * padding. Decoding is strict and goes in stages: characters, then length and padding, then the
 * bits, and last the unused bits at the end, so an accepted text is exactly the one the encoder
 * would write for the same bytes. Both directions ask the same two predicates about a variant, and
 * the decode tables are built from the encoding alphabets at compile time, so the two sides cannot
 * drift apart.
 */
#include "korvalen/text/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvalen::text {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot clash with a real entry, since symbols have the values 0 to 63.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Inverts an alphabet: in the standard one 'A' gives 0 and '/' gives 63. The index goes through
// unsigned char because a plain char may be negative from 0x80 up.
constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_decode_table(kStandardAlphabet);
constexpr auto kUrlSafeTable = make_decode_table(kUrlSafeAlphabet);

bool is_url_safe(Base64Variant variant) {
  return variant == Base64Variant::UrlSafe || variant == Base64Variant::UrlSafeNoPad;
}

bool is_padded(Base64Variant variant) {
  return variant == Base64Variant::Standard || variant == Base64Variant::UrlSafe;
}

Base64Error invalid_byte(unsigned char byte, std::size_t offset) {
  // The longest message, with a 20-digit offset, takes 48 characters and the NUL, so it is not
  // cut.
  char text[64];
  std::snprintf(text, sizeof text, "invalid byte 0x%02x at offset %zu", byte, offset);
  return Base64Error{text};
}

}  // namespace

Result<std::string, Base64Error> decode_base64(std::string_view text, Base64Variant variant) {
  const auto& table = is_url_safe(variant) ? kUrlSafeTable : kStandardTable;

  // Stays 0 for unpadded variants, so a '=' there counts as data and is refused in the loop below.
  std::size_t padding = 0;
  if (is_padded(variant)) {
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  }
  const std::size_t data_length = text.size() - padding;

  // Characters first, so that the message points at the first byte that cannot belong here.
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // '=' is in neither alphabet. Testing it before the table gives the padding message instead of
    // the one for a foreign byte.
    if (byte == '=') return korvalen::unexpected(Base64Error{"invalid padding"});
    if (table[byte] == kNotInAlphabet) return korvalen::unexpected(invalid_byte(byte, i));
  }

  // One character carries six bits, less than a byte: no encoder ever ends a text that way.
  if (data_length % 4 == 1) return korvalen::unexpected(Base64Error{"invalid length"});
  // Two characters in the last group need two '=', three need one, and the outer % 4 turns the 4
  // of a full group into 0. "QQ==" passes, "QQ=" does not.
  if (is_padded(variant) && padding != (4 - data_length % 4) % 4) {
    return korvalen::unexpected(Base64Error{"invalid padding"});
  }

  std::string bytes;
  bytes.reserve(data_length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    bits = (bits << 6) | table[static_cast<unsigned char>(text[i])];
    bit_count += 6;
    // Just the low `bit_count` bits are still waiting; older ones may shift out of the top
    // unharmed. For "QQ==" both symbols are 16, so bits is 1040 with 12 bits waiting: 1040 >> 4
    // gives 65, 'A', and four zero bits stay.
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // The bits left over belong to no byte. Accepting them set would let several texts decode to
  // the same bytes, and a text would then no longer stand for one value only.
  if (bit_count > 0 && (bits & ((1U << bit_count) - 1)) != 0) {
    // The spare bits belong to the last symbol. In "QR==" the 'R' is 17, its low four bits are
    // 0001, and the error names symbol 82 (the byte's decimal value) at offset 1.
    const std::size_t offset = data_length - 1;
    return korvalen::unexpected(Base64Error{
        "invalid last symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
        " at offset " + std::to_string(offset)});
  }
  return bytes;
}

std::string encode_base64(std::string_view bytes, Base64Variant variant) {
  const std::string_view alphabet = is_url_safe(variant) ? kUrlSafeAlphabet : kStandardAlphabet;
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    text.push_back(alphabet[(group >> 6) & 0x3F]);
    text.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, which keeps the spare bits clear as decode_base64 demands.
    // One byte gives two symbols, two bytes give three: 'A' becomes "QQ", then "==" if padded.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    if (rest == 2) text.push_back(alphabet[(group >> 6) & 0x3F]);
    if (is_padded(variant)) text.append(3 - rest, '=');
  }
  return text;
}

}  // namespace korvalen::text
