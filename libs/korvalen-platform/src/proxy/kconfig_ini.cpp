/*
 * Looks up and rewrites single entries of an INI-like text held in memory; no file is touched
 * here. Both public functions cut the document into lines, let header_group tell whether the
 * wanted group is open, and let entry_key tell whether a line sets a key. Since they share these
 * helpers, the editor drops just the lines from which the reader would take a value. Values go
 * through escape on the way out and through unescape on the way in.
 */
#include "proxy/kconfig_ini.h"

#include <vector>

namespace korvalen::platform {
namespace {

// The carriage return counts as blank, so a file with CRLF line ends gives the same groups, keys
// and values as one without.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A final newline opens no further line: "a\nb\n" gives "a" and "b", and an empty document gives
// no lines. The results are views into `document`, so they are valid only as long as its text is.
std::vector<std::string_view> split_lines(std::string_view document) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < document.size()) {
    std::size_t end = document.find('\n', start);
    if (end == std::string_view::npos) end = document.size();
    lines.push_back(document.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The group a header line opens: "[Proxy Settings]" and "[Proxy Settings][$i]" both name
// "Proxy Settings"; none for a line that is no header.
std::optional<std::string_view> header_group(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

// The key of an entry line without its options or locale ("key[$i]", "key[de]" give "key" with a
// marker), or none for blank lines and comments.
struct EntryKey {
  std::string_view name;
  bool plain;  // no locale or option suffix
};
std::optional<EntryKey> entry_key(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = trim(line.substr(0, equals));
  const std::size_t bracket = key.find('[');
  if (bracket == std::string_view::npos) return EntryKey{key, true};
  // For "key[$i]" the suffix is "[$i]" and the entry is plain; for "key[de]" it is "[de]" and
  // callers pass over the entry.
  const std::string_view suffix = key.substr(bracket);
  // Options ("[$i]", "[$e]") still set the plain key; a locale ("[de]") is another entry.
  return EntryKey{key.substr(0, bracket), suffix.starts_with("[$")};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        // "\x41" gives 4 * 16 + 1 = 65, the letter "A". Both digits must be there.
        if (i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
          out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
          i += 2;
          break;
        }
        // With fewer than two hex digits the "\x" is kept literally, like an unknown escape, and
        // the characters after it are copied by the next rounds.
        [[fallthrough]];
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && (i == 0 || i + 1 == value.size())) {
      // Blanks at either end would be lost when the reader trims the value, so they are written as
      // "\s"; inner ones stay. " a b" becomes "\sa b".
      out += "\\s";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> read_kconfig_value(std::string_view document, std::string_view group,
                                              std::string_view key) {
  std::optional<std::string> found;
  bool inside = false;
  for (const std::string_view line : split_lines(document)) {
    if (const auto opened = header_group(line)) {
      // A later section with the same name opens the group again, so the last entry wins across
      // sections as well as within one.
      inside = *opened == group;
      continue;
    }
    if (!inside) continue;
    const auto entry = entry_key(line);
    if (!entry || !entry->plain || entry->name != key) continue;
    const std::string_view trimmed = trim(line);
    // Trimming comes before unescaping; the other way round, a blank written as "\s" at an end
    // would be trimmed off. Only the first "=" splits the line, so the value may contain more of
    // them.
    found = unescape(trim(trimmed.substr(trimmed.find('=') + 1)));
  }
  return found;
}

std::string set_kconfig_values(std::string_view document, std::string_view group,
                               const std::map<std::string, std::optional<std::string>>& values) {
  // Lines are kept, dropped or followed by the new entries; a section is a header and the lines
  // up to the next header.
  const std::vector<std::string_view> lines = split_lines(document);
  std::vector<bool> keep(lines.size(), true);
  std::optional<std::size_t> first_header;
  std::optional<std::size_t> first_section_end;               // the last line of the first section
  std::vector<std::pair<std::size_t, std::size_t>> sections;  // header, end (exclusive)
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto opened = header_group(lines[i])) {
      // The next header, even one of the same group, closes the open section. A section that no
      // header follows keeps the end it was given below, the end of the document.
      if (inside) sections.back().second = i;
      inside = *opened == group;
      if (inside) sections.emplace_back(i, lines.size());
      continue;
    }
    if (!inside) continue;
    const auto entry = entry_key(lines[i]);
    // Every old entry of a named key goes, in all sections of the group, so no repeated entry is
    // left that could win over the new one.
    if (entry && entry->plain && values.contains(std::string(entry->name))) keep[i] = false;
  }
  std::string added;
  for (const auto& [key, value] : values) {
    // New entries come in the map's key order. A key without a value adds nothing, which together
    // with the dropped lines removes it.
    if (value) added += key + "=" + escape(*value) + "\n";
  }
  if (!sections.empty()) {
    first_header = sections.front().first;
    std::size_t end = sections.front().second;
    while (end > *first_header + 1 && trim(lines[end - 1]).empty()) --end;
    first_section_end = end - 1;
  }
  // Headers of sections that end up empty go when nothing is added to them.
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const auto [header, end] = sections[s];
    if (s == 0 && !added.empty()) continue;
    bool has_entries = false;
    for (std::size_t i = header + 1; i < end; ++i) {
      if (keep[i] && entry_key(lines[i])) has_entries = true;
    }
    if (has_entries) continue;
    for (std::size_t i = header; i < end; ++i) {
      // Only the header and blank lines go; comments are kept.
      if (keep[i] && (i == header || trim(lines[i]).empty())) keep[i] = false;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (keep[i]) {
      out += lines[i];
      out += '\n';
    }
    // This stands outside the test of `keep`, because the line that marks the place may itself be
    // one of the replaced entries.
    if (first_section_end && i == *first_section_end) out += added;
  }
  if (!first_header && !added.empty()) {
    // Sets the new section off with one blank line, unless the text already ends in one or is
    // empty.
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out += "[" + std::string(group) + "]\n" + added;
  }
  return out;
}

}  // namespace korvalen::platform
