/*
 * Checks that bytes hold a well-formed compressed rule set and reports its version, rule count and
 * decoded size, without building a single rule. check_binary_rule_set tests the header, then a
 * RuleWalker steps through the rules while an InflatingReader decodes them block by block into one
 * reused buffer. A false answer stops the walk at once, and reason() words it from the walker's
 * fault or the reader's state. Leftovers are looked for only after a complete walk, and the
 * decoded total is read last.
 */
#include "korvalen/convert/binary_rule_set.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace korvalen::convert {
namespace {

constexpr std::string_view kMagic = "SRS";
constexpr std::size_t kDecodeBlock = 64 * 1024;
// Logical rules nest; geo sets never do, and sing-box's own sets stay shallow.
constexpr int kMaxNesting = 16;

// The values are the type bytes as they stand in the data; item() refuses a byte that has no
// enumerator here.
enum class ItemType : std::uint8_t {
  Domain = 2,  // domain and domain_suffix together, as one trie
  DomainKeyword = 3,
  DomainRegex = 4,
  SourceIpCidr = 5,
  IpCidr = 6,
  Port = 9,
  End = 0xFF,
};

// The decoded bytes of the zlib stream, pulled as the rules are read, never more than the cap.
class InflatingReader {
 public:
  InflatingReader(std::string_view input, std::uint64_t cap) : cap_(cap), buffer_(kDecodeBlock) {
    // The stream reads straight from the caller's bytes, so they must outlive the reader. The
    // const_cast only suits zlib's declaration: inflate does not write to its input. avail_in is
    // an unsigned int, so an input longer than UINT_MAX must be refused beforehand.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    if (inflateInit(&stream_) != Z_OK) {
      // With error_ set, refill() does not touch the stream, and the destructor skips inflateEnd
      // because initialised_ stays false.
      error_ = "the decoder cannot start";
      return;
    }
    initialised_ = true;
  }
  ~InflatingReader() {
    if (initialised_) inflateEnd(&stream_);
  }
  // A copy would share zlib's internal state and end it twice.
  InflatingReader(const InflatingReader&) = delete;
  InflatingReader& operator=(const InflatingReader&) = delete;

  // False once the bytes run out: the stream ended (content_ended) or it failed (error).
  bool byte(std::uint8_t& out) {
    if (position_ == available_ && !refill()) return false;
    out = buffer_[position_++];
    return true;
  }

  bool skip(std::uint64_t count) {
    // A skip may span blocks: 100000 bytes from a full, unread block take 65536, then the other
    // 34464 from what refill() brings.
    while (count > 0) {
      if (position_ == available_ && !refill()) return false;
      const std::uint64_t taken = std::min<std::uint64_t>(count, available_ - position_);
      position_ += static_cast<std::size_t>(taken);
      count -= taken;
    }
    return true;
  }

  // The stream ended properly and the rules wanted more.
  bool content_ended() const { return error_.empty() && ended_ && position_ == available_; }
  const std::string& error() const { return error_; }
  std::uint64_t decoded() const { return decoded_; }

  // Once the rules are read: nothing may be left, neither decoded bytes nor input after the
  // stream's end.
  Result<void, std::string> finish() {
    std::uint64_t left = available_ - position_;
    position_ = available_;
    // Even when the rules used all decoded bytes, zlib may not have reached the stream's end and
    // its checksum yet. This refill() drives inflate there, so a cut or damaged trailer is
    // reported although the rules were whole.
    while (left == 0 && refill()) {
      left = available_ - position_;
      position_ = available_;
    }
    if (!error_.empty()) return unexpected(error_);
    if (left > 0) return unexpected(std::string("bytes follow the last rule"));
    if (stream_.avail_in > 0) return unexpected(std::string("data follows the compressed rules"));
    return {};
  }

 private:
  // Overwrites the buffer from its start, so it may run only when position_ has reached
  // available_. True means at least one new byte is ready.
  bool refill() {
    if (!error_.empty() || ended_) return false;
    position_ = 0;
    available_ = 0;
    while (available_ == 0) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int code = inflate(&stream_, Z_NO_FLUSH);
      available_ = buffer_.size() - stream_.avail_out;
      decoded_ += available_;
      // Checked after each inflate call: exactly cap_ bytes still pass, and the excess is at most
      // one buffer.
      if (decoded_ > cap_) {
        error_ = "the rules decode to more than " + std::to_string(cap_) + " bytes";
        return false;
      }
      // The last call may deliver bytes as well, so they are handed out first; the next refill()
      // then stops at ended_.
      if (code == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // The output buffer is empty before each call, so lack of progress can only mean that the
      // input has run out.
      if (code == Z_BUF_ERROR || (code == Z_OK && available_ == 0 && stream_.avail_in == 0)) {
        error_ = "the compressed data ends before its end";
        return false;
      }
      // Z_NEED_DICT ends here too, since no preset dictionary is supplied. zlib may leave msg
      // null, hence the numeric form.
      if (code != Z_OK) {
        error_ = std::string("the compressed data is damaged (") +
                 (stream_.msg != nullptr ? stream_.msg : "zlib error " + std::to_string(code)) +
                 ")";
        return false;
      }
    }
    return available_ > 0;
  }

  z_stream stream_{};
  bool initialised_ = false;
  std::uint64_t cap_;
  std::vector<Bytef> buffer_;
  // The unread bytes are buffer_[position_] up to, but not including, buffer_[available_]; equal
  // values mean none are left.
  std::size_t position_ = 0;
  std::size_t available_ = 0;
  std::uint64_t decoded_ = 0;
  bool ended_ = false;
  std::string error_;
};

// Reads the rules; a false answer leaves the reason in `fault_` or in the reader.
class RuleWalker {
 public:
  RuleWalker(InflatingReader& reader, std::uint64_t max_count)
      : reader_(reader), max_count_(max_count) {}

  bool rules(std::uint64_t& count) {
    // The rule count skips the size check in count(): nothing is allocated for it, and each rule
    // uses at least one byte, so a huge count simply runs into the end of the stream.
    if (!varint(count)) return false;
    for (std::uint64_t index = 0; index < count; ++index) {
      top_rule_ = index;
      in_rules_ = true;
      if (!rule(0)) return false;
    }
    return true;
  }

  // Why the walk stopped, in words; rules are counted from 0, as sing-box counts them.
  std::string reason() const {
    const std::string where =
        in_rules_ ? "rule[" + std::to_string(top_rule_) + "]" : std::string("the rule count");
    // A fault may come from the very last byte, when content_ended() is true as well, so the fault
    // has to be looked at first.
    if (!fault_.empty()) return where + ": " + fault_;
    if (reader_.content_ended()) return where + " ends early";
    return reader_.error();
  }

 private:
  bool fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }

  bool byte(std::uint8_t& out) { return reader_.byte(out); }

  // An unsigned LEB128 varint of at most 64 bits.
  bool varint(std::uint64_t& out) {
    out = 0;
    // Seven bits a byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The shift
    // reaches 63 with the tenth byte, and a tenth byte that asks for another fails.
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t next = 0;
      if (!byte(next)) return false;
      out |= static_cast<std::uint64_t>(next & 0x7F) << shift;
      if ((next & 0x80) == 0) return true;
    }
    return fail("a count is longer than 64 bits");
  }

  // A count of things that each take at least `unit` decoded bytes.
  bool count(std::uint64_t& out, std::uint64_t unit = 1) {
    if (!varint(out)) return false;
    // Dividing the limit instead of multiplying the count avoids overflow. With a limit of 1000
    // and a unit of 8, 125 passes and 126 fails.
    if (out > max_count_ / unit) return fail("a count of " + std::to_string(out) + " is too large");
    return true;
  }

  bool strings() {
    std::uint64_t entries = 0;
    if (!count(entries)) return false;
    for (std::uint64_t entry = 0; entry < entries; ++entry) {
      std::uint64_t length = 0;
      if (!count(length) || !reader_.skip(length)) return false;
    }
    return true;
  }

  bool words() {
    std::uint64_t entries = 0;
    // count() has bounded entries by the limit over 8, so the product cannot overflow.
    return count(entries, 8) && reader_.skip(entries * 8);
  }

  bool domains() {
    std::uint8_t layout = 0;
    if (!byte(layout)) return false;
    if (layout != 0) return fail("a domain item of layout " + std::to_string(layout));
    std::uint64_t labels = 0;
    // Two arrays of 64-bit words, then one byte per label. Only the lengths are followed; the
    // trie's content is not examined.
    return words() && words() && count(labels) && reader_.skip(labels);
  }

  bool address(std::uint8_t& length) {
    if (!byte(length)) return false;
    if (length != 4 && length != 16) {
      return fail("an address of " + std::to_string(length) + " bytes");
    }
    return reader_.skip(length);
  }

  bool cidrs() {
    std::uint8_t layout = 0;
    if (!byte(layout)) return false;
    if (layout != 1) return fail("an IP item of layout " + std::to_string(layout));
    std::uint64_t ranges = 0;
    // This count is eight bytes, high byte first, unlike the varints elsewhere, so count() cannot
    // read it.
    for (int i = 0; i < 8; ++i) {
      std::uint8_t next = 0;
      if (!byte(next)) return false;
      ranges = (ranges << 8) | next;
    }
    // The smallest range is two IPv4 addresses, each a length byte and four bytes: 2 * 5 = 10.
    if (ranges > max_count_ / 10)
      return fail("a count of " + std::to_string(ranges) + " is too large");
    for (std::uint64_t range = 0; range < ranges; ++range) {
      std::uint8_t from = 0;
      std::uint8_t to = 0;
      if (!address(from) || !address(to)) return false;
      if (from != to) return fail("an IP range between two address families");
    }
    return true;
  }

  bool item(std::uint8_t type) {
    // The enum has a fixed underlying type, so casting an unlisted byte is well defined; it
    // matches no case and reaches the failure below.
    switch (static_cast<ItemType>(type)) {
      case ItemType::Domain:
        return domains();
      case ItemType::DomainKeyword:
      case ItemType::DomainRegex:
        return strings();
      case ItemType::SourceIpCidr:
      case ItemType::IpCidr:
        return cidrs();
      case ItemType::Port: {
        std::uint64_t ports = 0;
        return count(ports, 2) && reader_.skip(ports * 2);
      }
      case ItemType::End:
        break;
    }
    return fail("an item of type " + std::to_string(type) + ", which a geo rule set does not hold");
  }

  bool invert() {
    std::uint8_t flag = 0;
    if (!byte(flag)) return false;
    return flag <= 1 || fail("an invert flag of " + std::to_string(flag));
  }

  bool rule(int depth) {
    std::uint8_t type = 0;
    if (!byte(type)) return false;
    if (type == 0) {
      // Items have no count in front: they run until the End byte, which the invert flag follows.
      // If the bytes run out first, the loop ends and the reason is left to the reader.
      for (std::uint8_t next = 0; byte(next);) {
        if (next == static_cast<std::uint8_t>(ItemType::End)) return invert();
        if (!item(next)) return false;
      }
      return false;
    }
    if (type != 1) return fail("a rule of type " + std::to_string(type));
    // Bounds the recursion on hostile or broken input. Logical rules pass at depths 0 to 15; a
    // plain rule may still sit at depth 16, as it returned above.
    if (depth >= kMaxNesting) return fail("logical rules nested too deeply");
    std::uint8_t mode = 0;
    if (!byte(mode)) return false;
    if (mode > 1) return fail("a logical rule of mode " + std::to_string(mode));
    std::uint64_t nested = 0;
    if (!count(nested)) return false;
    for (std::uint64_t index = 0; index < nested; ++index) {
      if (!rule(depth + 1)) return false;
    }
    return invert();
  }

  InflatingReader& reader_;
  std::uint64_t max_count_;
  std::uint64_t top_rule_ = 0;
  bool in_rules_ = false;
  std::string fault_;
};

}  // namespace

Result<BinaryRuleSetSummary, std::string> check_binary_rule_set(std::string_view bytes,
                                                                std::uint64_t max_decoded_bytes) {
  // The version byte must be present too, so four bytes are the least that can be looked at.
  if (bytes.size() < kMagic.size() + 1 || !bytes.starts_with(kMagic)) {
    return unexpected(std::string("not a binary rule set"));
  }
  BinaryRuleSetSummary summary;
  summary.version = static_cast<unsigned char>(bytes[kMagic.size()]);
  if (summary.version == 0 || summary.version > kNewestBinaryRuleSetVersion) {
    return unexpected("format version " + std::to_string(summary.version) +
                      " is not one sing-box 1.14 reads");
  }
  const std::string_view compressed = bytes.substr(kMagic.size() + 1);
  if (compressed.size() > UINT_MAX) return unexpected(std::string("the file is too large"));
  InflatingReader reader(compressed, max_decoded_bytes);
  // The decoded-size cap also serves as the limit on counts: things that take at least one byte
  // each cannot outnumber the bytes.
  RuleWalker walker(reader, max_decoded_bytes);
  if (!walker.rules(summary.rules)) return unexpected(walker.reason());
  if (auto finished = reader.finish(); !finished) return unexpected(std::move(finished).error());
  // Read after finish(), which may decode further; by now the whole stream has been counted.
  summary.decoded_bytes = reader.decoded();
  return summary;
}

}  // namespace korvalen::convert
