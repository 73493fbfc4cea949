#pragma once

// The check a downloaded or kept sing-box binary rule set (".srs") must pass before the client
// hands it to sing-box, which otherwise ends its start with a FATAL line for a damaged set.
//
// The layout, as sing-box 1.14 writes it ("sing-box rule-set compile") and reads it: "SRS", a
// format version byte (1 to 5), then one zlib stream holding the rules: their count (an unsigned
// LEB128 varint), then each rule. A rule is a type byte (0 a plain rule, 1 a logical one) and
// ends with an invert byte (0 or 1). A plain rule is a list of items, each a type byte and its
// value, closed by the byte 0xFF. A logical rule holds a mode byte (0 and, 1 or) and a varint
// count of rules nested in it.
//
// The stream must decode to its end within a cap on the decoded size (a body that would decode to
// gigabytes is refused once the cap is reached, without decoding the rest), nothing may follow
// the stream's end, and the rules must be read whole, to the stream's last byte. Only the items a
// geo rule set is made of are known here: domain and domain suffix (one item), domain keyword,
// domain regex, source and destination IP CIDR, and port; a set with any other item is refused,
// since sing-box refuses an item it does not know and the client cannot tell the two apart.
// What is not checked: the inside of a domain item's trie, the order of IP ranges, and whether
// a regex compiles; sing-box itself still may refuse such a set at its start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::convert {

inline constexpr unsigned kNewestBinaryRuleSetVersion = 5;  // what sing-box 1.14 reads
// Four times the largest body the client downloads (16 MiB): compiled rule sets decode to about
// three times their size.
inline constexpr std::uint64_t kMaxBinaryRuleSetDecodedBytes = 64 * 1024 * 1024;

struct BinaryRuleSetSummary {
  unsigned version = 0;
  std::uint64_t rules = 0;          // at the top level
  std::uint64_t decoded_bytes = 0;  // of the zlib stream
};

// The summary of the set in `bytes`, or why it is not one, in English (a detail for logs and
// messages): "not a binary rule set", "format version 9 is not one sing-box 1.14 reads", "the
// compressed data ends before its end", "data follows the compressed rules", "the rules decode
// to more than 67108864 bytes", "rule 3 ends early" ...
Result<BinaryRuleSetSummary, std::string> check_binary_rule_set(
    std::string_view bytes, std::uint64_t max_decoded_bytes = kMaxBinaryRuleSetDecodedBytes);

}  // namespace korvalen::convert
