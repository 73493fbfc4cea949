/*
 * Reads JSON text in one pass by recursive descent and builds a tree of values that know where
 * they begin and end. The parsing methods share one cursor and return false once an error is
 * stored; callers pass that false straight up, so the first failure is the one reported. Lines are
 * counted only while white space is skipped, which is enough because no token may contain a raw
 * line break. Each call to parse uses a fresh Parser, as its cursor, depth and error serve a
 * single document.
 */
#include "korvalen/json/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "korvalen/text/utf8.h"

namespace korvalen::json {

// Searches in order, so with duplicate keys kept the first one wins. The pointer refers into the
// members and holds only while that list is unchanged.
const Value* Value::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string JsonError::to_string() const {
  if (position.line == 0) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  // One value with white space around it is the whole document; "1 2" fails at the 2.
  Result<Value, JsonError> parse_document() {
    Value root;
    skip_whitespace();
    if (!parse_value(root)) return unexpected(std::move(error_));
    skip_whitespace();
    if (pos_ < text_.size()) {
      fail_here("trailing characters");
      return unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // Where a failure at byte `index` is reported; at the end of input, the last byte read.
  Position position_of(std::size_t index) const {
    // Columns count bytes from 1, not characters. For "[1," the end of input is reported at column
    // 3; right after a line break it is column 0. The index must lie on the current line, since
    // only that line's start is kept.
    if (index >= text_.size()) {
      return {line_, static_cast<std::uint32_t>(text_.size() - line_start_)};
    }
    return {line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
  }

  // Returns false so that a caller can store the error and leave in one statement.
  bool fail_at(std::size_t index, const char* message) {
    error_ = JsonError{message, position_of(index)};
    return false;
  }
  bool fail_here(const char* message) { return fail_at(pos_, message); }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs a byte at the cursor: callers test at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        // The new line starts at the byte after the break. A '\r' does not count as a line of its
        // own, so "\r\n" adds one line.
        line_start_ = ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return;
      }
    }
  }

  // The first byte alone decides the kind, with no backtracking. The caller must have skipped
  // white space, so that begin falls on the value itself. After a failure the output may be half
  // filled.
  bool parse_value(Value& out) {
    if (at_end()) return fail_here("EOF while parsing a value");
    out.begin = position_of(pos_);
    switch (peek()) {
      case 'n':
        out.kind = ValueKind::Null;
        return parse_literal("null", out);
      case 't':
        out.kind = ValueKind::Bool;
        out.boolean = true;
        return parse_literal("true", out);
      case 'f':
        out.kind = ValueKind::Bool;
        out.boolean = false;
        return parse_literal("false", out);
      case '"':
        out.kind = ValueKind::String;
        return parse_string(out.string, out.end);
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  // Goes byte by byte so the error falls on the first wrong one: "nulx" fails at column 4. What
  // follows the word is left to the caller, so "nullx" reads as null and then fails on the x.
  bool parse_literal(std::string_view word, Value& out) {
    for (char expected : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      ++pos_;
    }
    out.end = position_of(pos_ - 1);
    return true;
  }

  // Bounds the recursion, and so the stack used by nested input. With a limit of 2, "[[1]]" passes
  // and "[[[" fails at the third bracket. The depth goes down again only in close_container.
  bool enter_container() {
    if (++depth_ > options_.max_depth) return fail_here("recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out) {
    out.kind = ValueKind::Array;
    if (!enter_container()) return false;
    ++pos_;  // '['
    skip_whitespace();
    if (!at_end() && peek() == ']') return close_container(out);
    while (true) {
      // The reference stays good through the recursion, because nested values grow their own lists
      // and not this one.
      Value& item = out.items.emplace_back();
      if (!parse_value(item)) return false;
      skip_whitespace();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') return close_container(out);
      if (peek() != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      // Caught here so that "[1,]" is reported as a trailing comma at the bracket; otherwise
      // parse_value would call it an expected value.
      if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(Value& out) {
    out.kind = ValueKind::Object;
    if (!enter_container()) return false;
    ++pos_;  // '{'
    skip_whitespace();
    if (!at_end() && peek() == '}') return close_container(out);
    // Holds views and not copies of the keys, so it depends on where the member strings lie in
    // memory.
    std::unordered_set<std::string_view> seen;
    while (true) {
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      // Compared with the capacity after the append, this tells whether the members were moved.
      // The old views must not be used between a move and the rebuild.
      const std::size_t capacity = out.members.capacity();
      Member& member = out.members.emplace_back();
      if (!parse_string(member.key, member.key_end)) return false;
      if (!options_.keep_duplicate_keys) {
        // The views in `seen` point into the keys, which move when the vector reallocates.
        if (out.members.capacity() != capacity) rebuild_seen(out, seen);
        if (!seen.insert(member.key).second) {
          error_ = JsonError{"duplicate field `" + member.key + "`", member.key_end};
          return false;
        }
      }
      skip_whitespace();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      skip_whitespace();
      if (!parse_value(member.value)) return false;
      skip_whitespace();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == '}') return close_container(out);
      if (peek() != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
  }

  // Re-points `seen` at the keys of every member but the newest one.
  static void rebuild_seen(const Value& object, std::unordered_set<std::string_view>& seen) {
    // The newest key is left out because the caller inserts it next; with it in the set, each
    // rebuild would end in a false duplicate.
    seen.clear();
    for (std::size_t i = 0; i + 1 < object.members.size(); ++i) seen.insert(object.members[i].key);
  }

  // Expects the cursor on the closing bracket and records the end before stepping past it, so the
  // end position is that of the bracket itself.
  bool close_container(Value& out) {
    out.end = position_of(pos_);
    ++pos_;
    --depth_;
    return true;
  }

  // Checks the grammar by hand before any conversion: a leading zero stands alone, so "01" fails,
  // and a point or an exponent needs at least one digit after it, so "1." and "1e" fail.
  bool parse_number(Value& out) {
    out.kind = ValueKind::Number;
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail_here("invalid number");
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return fail_here("invalid number");
    }
    // Marks where the integer digits stop, before any fraction or exponent is read.
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    out.end = position_of(pos_ - 1);
    const std::string_view digits =
        text_.substr(negative ? start + 1 : start, integer_end - (negative ? start + 1 : start));
    // An integer too large for 64 bits is not an error but falls through to a double, so
    // 18446744073709551616 is kept as a Float and may lose digits.
    if (!is_float && store_integer(digits, negative, out)) return true;
    return store_float(text_.substr(start, pos_ - start), out);
  }

  // Keeps an integer exactly when it fits: unsigned up to 2^64-1, negative down to -2^63.
  // Negative zero is a floating-point number, as it has no integer form.
  static bool store_integer(std::string_view digits, bool negative, Value& out) {
    std::uint64_t magnitude = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so the sum never wraps. With 1844674407370955161 read so far, a
      // 5 just fits and gives 2^64-1, while a 6 is turned down.
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
      out.number_kind = NumberKind::Unsigned;
      out.unsigned_number = magnitude;
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude == 0 || magnitude > kMinMagnitude) return false;
    out.number_kind = NumberKind::Negative;
    // A magnitude of 2^63 has no positive signed form to negate, so the minimum is given directly.
    out.negative_number =
        magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  bool store_float(std::string_view number, Value& out) {
    double result = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    if (error == std::errc::result_out_of_range) {
      // from_chars also reports underflow this way; a tiny number is zero, not an error.
      if (!is_huge(number)) {
        // So "-1e-400" is kept as negative zero, while "1e400" is refused as out of range.
        result = number.front() == '-' ? -0.0 : 0.0;
      } else {
        return fail_at(pos_ - 1, "number out of range");
      }
    } else if (error != std::errc() || end != number.data() + number.size()) {
      return fail_at(pos_ - 1, "invalid number");
    }
    out.number_kind = NumberKind::Float;
    out.float_number = result;
    return true;
  }

  // Whether an out-of-range number overflowed (rather than underflowed): its exponent, plus the
  // digits before the point, is positive.
  static bool is_huge(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    if (e == std::string_view::npos) return true;
    std::string_view exponent = number.substr(e + 1);
    return exponent.empty() || exponent.front() != '-';
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads a string starting at the opening quote into `out`; `end` becomes the closing quote.
  bool parse_string(std::string& out, Position& end) {
    // Copies whole runs between escapes, not single bytes. Text is appended to the output, so the
    // caller must pass an empty string.
    ++pos_;  // opening quote
    while (true) {
      const std::size_t run_start = pos_;
      while (pos_ < text_.size()) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed,
        // and would be taken for control characters.
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      const std::string_view run = text_.substr(run_start, pos_ - run_start);
      // A run ends only at an ASCII byte or the end of input, so it cannot cut a valid multi-byte
      // character in two.
      if (!text::is_valid_utf8(run))
        return fail_at(first_invalid_utf8(run_start), "invalid unicode code point");
      out.append(run);
      if (at_end()) return fail_here("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        end = position_of(pos_);
        ++pos_;
        return true;
      }
      if (c != '\\')
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (!parse_escape(out)) return false;
    }
  }

  // The index of the byte where the UTF-8 run starting at `start` goes wrong.
  std::size_t first_invalid_utf8(std::size_t start) const {
    // Steps from lead byte to lead byte and gives the start of the bad sequence, not the byte
    // inside it. E4 BD followed by a quote is reported at E4. A stray continuation byte is tried
    // with length 1 and fails on its own.
    std::size_t i = start;
    while (i < text_.size()) {
      std::size_t length = 1;
      const auto lead = static_cast<unsigned char>(text_[i]);
      if (lead >= 0xF0) {
        length = 4;
      } else if (lead >= 0xE0) {
        length = 3;
      } else if (lead >= 0xC0) {
        length = 2;
      }
      if (i + length > text_.size() || !text::is_valid_utf8(text_.substr(i, length))) return i;
      i += length;
    }
    return i;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail_here("EOF while parsing a string");
    // The byte is consumed before it is judged, which is why an invalid escape is reported one
    // position back.
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_at(pos_ - 1, "invalid escape");
    }
  }

  // Takes exactly four digits in either case: "00e9" gives 14 * 16 + 9 = 233. On failure the
  // cursor stays on the offending byte and the value is incomplete.
  bool read_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      const char c = text_[pos_];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit;
    if (!read_hex4(unit)) return false;
    std::uint32_t code_point = unit;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return fail_here("unexpected end of hex escape");
      }
      pos_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
      // Each half gives ten bits. D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(code_point, out);
    return true;
  }

  // Does no checks of its own: the caller has ruled out lone surrogates, and a pair reaches at
  // most 0x10FFFF. For 0xE9 the two bytes are C3 and A9. Zero is written as a real byte, so
  // strings may contain NUL.
  static void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  // A reference, not a copy, so the options must outlive the parser.
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Byte index where the current line begins; it must change together with line_ or columns come
  // out wrong.
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
  // Has meaning only after a method has returned false.
  JsonError error_;
};

}  // namespace

// The tree owns its strings, so the text need not outlive the call. A failure returns only the
// error, without the part already read.
Result<Value, JsonError> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options).parse_document();
}

}  // namespace korvalen::json
