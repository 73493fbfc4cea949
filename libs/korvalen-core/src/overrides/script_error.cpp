/*
 * Turns a script error kind into the short text that names it between processes, reads that text
 * back, and builds the message shown to the user. Both tables are indexed by the numeric value of
 * the kind, so their entries must stay in enumerator order and a new kind needs an entry in each.
 * A message is the kind's template with the error's detail put into its placeholder.
 */
#include "korvalen/overrides/script_error.h"

#include <array>
#include <utility>

#include "korvalen/text/bilingual.h"

namespace korvalen::overrides {
namespace {

constexpr std::array<std::string_view, 6> kKindTexts = {"runtime", "notobject", "json",
                                                        "timeout", "budget",    "worker"};

constexpr text::Bilingual kRuntimeDetail = {
    "Script execution failed (check syntax or config fields)",
    "脚本运行失败（检查语法或配置字段）"};
constexpr text::Bilingual kJsonDetail = {"Configuration conversion failed", "配置转换失败"};

constexpr std::array<text::Bilingual, 6> kDisplayTexts = {{
    {"JS runtime error: {}", "JS 运行时错误：{}"},
    {"Script must return an object (main(config) -> config)",
     "脚本必须返回对象（main(config) → config）"},
    {"JSON conversion failed: {}", "JSON 转换失败：{}"},
    {"Execution timed out (5s); script terminated", "执行超时（5s），脚本已强制终止"},
    {"Script exceeded execution budget (input/loop/recursion/memory/output limit) and was "
     "terminated",
     "脚本超出执行预算（输入/循环/递归/分配/输出上限），已终止"},
    {"Script worker process failed and was not retried in-process",
     "脚本工作进程失败，未在应用内重试"},
}};

std::size_t index_of(ScriptErrorKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

ScriptError ScriptError::of_kind(ScriptErrorKind kind) {
  switch (kind) {
    case ScriptErrorKind::Runtime:
      return ScriptError(kind, text::pick(kRuntimeDetail));
    case ScriptErrorKind::Json:
      return ScriptError(kind, text::pick(kJsonDetail));
    // The other kinds have display templates without a placeholder, so an empty detail loses
    // nothing.
    default:
      return ScriptError(kind, {});
  }
}

std::string_view script_error_kind_text(ScriptErrorKind kind) { return kKindTexts[index_of(kind)]; }

std::optional<ScriptErrorKind> script_error_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    // The index also serves in reverse: a match at position 2, "json", is cast back to the kind
    // with value 2.
    if (kKindTexts[i] == text) return static_cast<ScriptErrorKind>(i);
  }
  return std::nullopt;
}

std::string script_error_message(const ScriptError& error) {
  return text::format(kDisplayTexts[index_of(error.kind())], {error.detail()});
}

}  // namespace korvalen::overrides
