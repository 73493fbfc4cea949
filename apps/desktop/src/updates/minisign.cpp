/*
 * Parses minisign public keys and verifies signature files against them. Both inputs may come
 * wrapped in Base64, so file_text first brings them to the plain file form, which lines_of then
 * splits. verify_minisign checks structure, lengths, algorithm and key id before any cryptography,
 * then the signature over the data, and last the one over the trusted comment. The comment is
 * returned only when both hold.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <vector>

#include "korvalen/text/base64.h"
#include "korvalen/text/hex.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two algorithm bytes, eight key id bytes, then the key: 42 bytes, which Base64 turns into the 56
// characters parse_minisign_public_key looks for. A signature line has the same head before its 64
// signature bytes, 74 in all.
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;
// A signature file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxSignatureText = 8192;

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The outcome is kept for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into `text`, which must outlive them. Empty lines at the end are dropped but
// those in between stay, since callers rely on exact line counts and positions: "a\r\nb\n\n" gives
// "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<std::string, std::string> decode(std::string_view text, std::string_view what) {
  auto bytes = text::decode_base64(text, text::Base64Variant::Standard);
  if (!bytes) return unexpected("malformed " + std::string(what) + ": " + bytes.error().message);
  return std::move(*bytes);
}

// The file form, decoding one level of Base64 around it when the text is not the file itself.
Result<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  if (text.size() > kMaxSignatureText) return unexpected("malformed " + std::string(what));
  if (text.starts_with(kUntrusted)) return std::string(text);
  std::string trimmed(text);
  // Base64 may arrive wrapped over several lines. The decoded result is not checked here; the
  // callers look for the comment line themselves.
  std::erase_if(trimmed, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return decode(trimmed, what);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as the little-endian number in upper-case hexadecimal.
  std::array<std::uint8_t, 8> reversed = id;
  // The id bytes 01 02 03 04 05 06 07 08 come out as 0807060504030201.
  std::reverse(reversed.begin(), reversed.end());
  std::string hex = text::encode_hex(std::span<const unsigned char>(reversed.data(), 8));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

bool verify_detached(const std::uint8_t* signature, const std::uint8_t* message,
                     std::size_t length, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string line(text);
  // Exactly 56 characters are taken as the bare key line, and a text with the comment line as the
  // key file. Everything else must be the Base64 of that file.
  if (!text.starts_with(kUntrusted) && text.size() != 56) {
    line = KV_TRY(file_text(text, "public key"));
  }
  if (line.starts_with(kUntrusted)) {
    const auto lines = lines_of(line);
    if (lines.size() != 2) return unexpected(std::string("malformed public key"));
    // The views in `lines` point into `line`, so the key line is copied into a new string before
    // `line` is replaced.
    line = std::string(lines[1]);
  }
  const std::string bytes = KV_TRY(decode(line, "public key"));
  if (bytes.size() != kKeyLineBytes || bytes.compare(0, 2, "Ed") != 0) {
    return unexpected(std::string("malformed public key: not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

Result<std::string, std::string> verify_minisign(std::string_view data,
                                                 std::string_view signature,
                                                 const MinisignPublicKey& key) {
  if (!sodium_ready()) return unexpected(std::string("signature library failed to start"));
  const std::string file = KV_TRY(file_text(signature, "signature"));
  const auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return unexpected(std::string("malformed signature: not a minisign signature file"));
  }
  const std::string signature_line = KV_TRY(decode(lines[1], "signature"));
  const std::string global = KV_TRY(decode(lines[3], "signature"));
  // The lengths must be settled here, because the code below reads at fixed offsets and hands raw
  // pointers to libsodium.
  if (signature_line.size() != kSignatureLineBytes || global.size() != crypto_sign_BYTES) {
    return unexpected(std::string("malformed signature: wrong length"));
  }
  const std::string_view algorithm(signature_line.data(), 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return unexpected(std::string("malformed signature: unknown algorithm"));
  }
  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), signature_line.data() + 2, key_id.size());
  // The id only tells which key was meant and proves nothing by itself. Comparing it first gives a
  // clearer error than a failed verification would.
  if (key_id != key.key_id) {
    return unexpected("signature was made with key " + key_id_text(key_id) +
                      ", not with the update key " + key_id_text(key.key_id));
  }
  const auto* signature_bytes = reinterpret_cast<const std::uint8_t*>(signature_line.data() + 10);
  bool verified = false;
  // "ED" signs the 64-byte BLAKE2b digest of the data and "Ed" the data itself, so the message to
  // verify must follow the algorithm bytes.
  if (algorithm == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr, 0);
    verified = verify_detached(signature_bytes, digest.data(), digest.size(), key);
  } else {
    verified = verify_detached(signature_bytes, reinterpret_cast<const std::uint8_t*>(data.data()),
                               data.size(), key);
  }
  if (!verified) return unexpected(std::string("signature verification failed"));
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its "trusted comment: " prefix. This ties the comment to this very signature, so one taken
  // from another signature file fails.
  std::string signed_comment(signature_line.data() + 10, crypto_sign_BYTES);
  signed_comment.append(comment);
  if (!verify_detached(reinterpret_cast<const std::uint8_t*>(global.data()),
                       reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                       signed_comment.size(), key)) {
    return unexpected(std::string("trusted comment signature verification failed"));
  }
  return std::string(comment);
}

}  // namespace korvalen::desktop
