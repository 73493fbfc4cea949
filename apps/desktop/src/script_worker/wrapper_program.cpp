#include "script_worker/wrapper_program.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace korvalen::desktop {
namespace {

bool prints(UChar32 code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7f;
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code_point);
  out.append(buffer);
}

bool is_digit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

}  // namespace

std::string build_wrapper_program(std::string_view script, std::string_view config_json) {
  std::string program;
  // The eighth is an allowance for escapes; a configuration needing more only makes the string
  // grow.
  program.reserve(script.size() + config_json.size() + config_json.size() / 8 + 96);
  program.append("JSON.stringify((function(){\n");
  program.append(script);
  // The leading line feed ends a `//` comment on the script's last line, which would otherwise
  // swallow the return statement.
  program.append("\nreturn main(JSON.parse(");
  program.append(javascript_string_literal(config_json));
  program.append("));\n})())");
  return program;
}

std::string javascript_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 code_point;
    // Moves `at` past the sequence, so the NUL case below looks at the following byte.
    U8_NEXT(text.data(), at, length, code_point);
    if (code_point < 0) {
      // Not UTF-8: the bytes were checked before they got here, so this cannot happen; keep
      // the literal's value a faithful replacement rather than passing a broken byte through.
      append_code_point_escape(out, 0xfffd);
      continue;
    }
    switch (code_point) {
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case 0:
        // "\0" before a digit would read as a legacy octal escape (an error in strict code).
        if (is_digit(text, static_cast<std::size_t>(at))) {
          append_code_point_escape(out, 0);
        } else {
          out.append("\\0");
        }
        continue;
      default:
        break;
    }
    if (prints(code_point)) {
      out.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    } else {
      append_code_point_escape(out, static_cast<std::uint32_t>(code_point));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvalen::desktop
