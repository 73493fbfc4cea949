#pragma once

// Checks of minisign signatures (Ed25519, through libsodium) on update packages.
//
// A public key is accepted as the key line itself (Base64 of "Ed", an 8-byte key id and the
// 32-byte key), as the key file (an "untrusted comment:" line, then the key line), or as the
// Base64 of that file, the form the application configuration carries.
// A signature is the signature file (untrusted comment, signature line, "trusted comment: "
// line, global signature line) or the Base64 of that file, the form release manifests carry.
// Both the prehashed ("ED", BLAKE2b-512 of the data) and the legacy ("Ed") algorithm verify;
// the trusted comment is accepted only when the global signature over the signature and the
// comment verifies, so the comment can bind facts (the release version) to the package.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The trusted comment of a signature that verified for `data` under `key`.
Result<std::string, std::string> verify_minisign(std::string_view data,
                                                 std::string_view signature,
                                                 const MinisignPublicKey& key);

}  // namespace korvalen::desktop
