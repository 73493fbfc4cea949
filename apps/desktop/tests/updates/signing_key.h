/*
 * Produces the public key texts and signature files that the update tests give to a minisign
 * verifier. The constructor draws the key pair and a key id; sign_file then writes the four-line
 * signature file, with one signature over the data and a second that binds the trusted comment to
 * the first. The id goes into the key line and the signature line alike, which is how a verifier
 * matches them. sign and public_key_config add an outer Base64 layer to the plain text forms.
 */
#pragma once

// A minisign key pair made for one test with libsodium, and signatures made with it in the
// minisign file format. The secret key lives in memory only.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/text/base64.h"

namespace korvalen::desktop::testing {

class SigningKey {
 public:
  SigningKey() {
    // This has to come before the key and random calls. sodium_init returns 1 when the library is
    // already set up, as for a second key in the same process, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }
  // sodium_memzero is used because a plain memset on an object about to die may be optimised away.
  ~SigningKey() { sodium_memzero(secret_key_.data(), secret_key_.size()); }
  // Without copies there is one secret key array per object, and the destructor wipes it.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The key line, Base64 of "Ed", the key id and the key.
  std::string public_key_line() const {
    // The encoded bytes are 2 + 8 + 32 = 42: algorithm letters, key id, Ed25519 public key.
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    bytes.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return text::encode_base64(bytes, text::Base64Variant::Standard);
  }
  // The key file Base64-encoded, the application configuration's form.
  std::string public_key_config() const {
    return text::encode_base64("untrusted comment: test key\n" + public_key_line() + "\n",
                               text::Base64Variant::Standard);
  }

  // The signature file of `data`, prehashed ("ED") unless `legacy`.
  std::string sign_file(std::string_view data, std::string_view trusted_comment,
                        bool legacy = false) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    if (legacy) {
      crypto_sign_detached(signature.data(), nullptr,
                           reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           secret_key_.data());
    } else {
      // The prehashed form signs a 64-byte BLAKE2b digest instead of the data. The null key with
      // length 0 makes the hash unkeyed.
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr,
                         0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                           secret_key_.data());
    }
    // The letter case tells the verifier which form to check. The line holds 2 + 8 + 64 = 74 bytes
    // before encoding.
    std::string line = legacy ? "Ed" : "ED";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    // The second signature covers the 64 raw signature bytes followed by the comment, without the
    // algorithm letters and key id.
    std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_input.append(trusted_comment);
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(global_input.data()),
                         global_input.size(), secret_key_.data());
    return "untrusted comment: signature from test key\n" +
           text::encode_base64(line, text::Base64Variant::Standard) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" +
           text::encode_base64(
               std::string_view(reinterpret_cast<const char*>(global.data()), global.size()),
               text::Base64Variant::Standard) +
           "\n";
  }
  // The manifest form: the signature file Base64-encoded.
  std::string sign(std::string_view data, std::string_view trusted_comment) const {
    return text::encode_base64(sign_file(data, trusted_comment), text::Base64Variant::Standard);
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
  // Random and not derived from the key, so two SigningKey objects differ in id as well as in key.
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace korvalen::desktop::testing
