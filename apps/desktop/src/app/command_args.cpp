/*
 * Turns the JSON arguments of a command into typed values and words the failures that name the key
 * and the command. find() is the lookup behind the readers, missing() and invalid() build their
 * failures, and path() adds a check of its own to a required string.
 */
#include "app/command_args.h"

#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {

Result<void, json::JsonError> read_into(const json::Value& value, double& out) {
  if (value.kind != json::ValueKind::Number) {
    return unexpected(json::invalid_type(value, "f64"));
  }
  switch (value.number_kind) {
    case json::NumberKind::Unsigned:
      // A double holds every integer only up to 2^53: 9007199254740993 comes out as
      // 9007199254740992.
      out = static_cast<double>(value.unsigned_number);
      break;
    case json::NumberKind::Negative:
      out = static_cast<double>(value.negative_number);
      break;
    case json::NumberKind::Float:
      out = value.float_number;
      break;
  }
  return {};
}

json::Value* CommandArgs::find(std::string_view key) {
  // Arguments that are not an object count as having no keys, so a required read fails as missing
  // and an optional one gives none.
  if (!arguments_.is_object()) return nullptr;
  return arguments_.find(key);
}

Result<std::string, CommandFailure> CommandArgs::path(std::string_view key) {
  auto text = KV_TRY(required<std::string>(key));
  if (text.find('\0') != std::string::npos) {
    return unexpected(CommandFailure::text(text::format(
        {"invalid args `{}` for command `{}`: a path cannot hold a NUL character (U+0000)",
         "命令参数 `{}` 无效（命令 `{}`）：路径不能含有 NUL 字符 (U+0000)"},
        {key, command_})));
  }
  return text;
}

CommandFailure CommandArgs::missing(std::string_view key) const {
  return CommandFailure::text(
      text::format_text("invalid args `{}` for command `{}`: command {} missing required key {}",
                        {key, command_, command_, key}));
}

CommandFailure CommandArgs::invalid(std::string_view key, const json::JsonError& error) const {
  return CommandFailure::text(text::format_text("invalid args `{}` for command `{}`: {}",
                                                {key, command_, error.to_string()}));
}

}  // namespace korvalen::desktop
