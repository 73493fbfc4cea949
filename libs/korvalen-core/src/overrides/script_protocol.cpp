/*
 * Builds the JSON request for a script worker and the worker's JSON answers, and reads an answer
 * back out of the worker's mixed output. An answer travels as one line that begins with
 * SCRIPT_RESULT_MARKER, so other printed text can surround it. parse_worker_output looks for that
 * line, parses what follows the marker and returns either the result text or an error. Output that
 * breaks the format becomes a worker error.
 */
#include "korvalen/overrides/script_protocol.h"

#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"

namespace korvalen::overrides {
namespace {

bool is_answer_line(std::string_view line) { return line.starts_with(SCRIPT_RESULT_MARKER); }

// The next line of `rest` without its line break (a line feed, or a carriage return and a line
// feed); `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const std::size_t feed = rest.find('\n');
  // Without a line feed the count is npos and the last, unfinished line is taken whole.
  std::string_view line = rest.substr(0, feed);
  rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The one answer line: the first that begins with the marker, and no later one may.
Result<std::string_view, ScriptError> find_answer_line(std::string_view text) {
  std::string_view rest = text;
  std::optional<std::string_view> answer;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (!is_answer_line(line)) continue;
    // A second marked line makes the output ambiguous, so it is refused rather than one of the two
    // being chosen.
    if (answer) return unexpected(ScriptError::worker());
    answer = line;
  }
  if (!answer) return unexpected(ScriptError::worker());
  return *answer;
}

}  // namespace

std::string script_request_json(std::string_view script, std::string_view config) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("script");
  writer.string(script);
  writer.key("config");
  writer.string(config);
  writer.end_object();
  return writer.take();
}

std::string worker_success_json(std::string_view yaml_text) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("ok");
  writer.boolean(true);
  writer.key("result");
  writer.string(yaml_text);
  writer.end_object();
  return writer.take();
}

std::string worker_failure_json(ScriptErrorKind kind) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("kind");
  writer.string(script_error_kind_text(kind));
  writer.key("ok");
  writer.boolean(false);
  writer.end_object();
  return writer.take();
}

std::string worker_answer_line(std::string_view answer_json) {
  std::string line;
  line.reserve(answer_json.size() + SCRIPT_RESULT_MARKER.size() + 2);
  // The leading line feed ends whatever unfinished line was printed before, so the marker starts a
  // line; the reserved 2 covers both line feeds.
  line.push_back('\n');
  line.append(SCRIPT_RESULT_MARKER);
  line.append(answer_json);
  line.push_back('\n');
  return line;
}

Result<std::string, ScriptError> parse_worker_output(std::string_view text) {
  const std::string_view line = KV_TRY(find_answer_line(text));
  auto answer = json::parse(line.substr(SCRIPT_RESULT_MARKER.size()));
  if (!answer || !answer->is_object()) return unexpected(ScriptError::worker());
  const json::Value* ok = answer->find("ok");
  if (ok == nullptr || ok->kind != json::ValueKind::Bool) return unexpected(ScriptError::worker());
  if (ok->boolean) {
    json::Value* result = answer->find("result");
    if (result == nullptr || !result->is_string()) return unexpected(ScriptError::worker());
    // The limit applies to the decoded string, not to its escaped JSON form; exactly
    // MAX_RESULT_BYTES still passes.
    if (result->string.size() > MAX_RESULT_BYTES) return unexpected(ScriptError::budget());
    return std::move(result->string);
  }
  const json::Value* kind = answer->find("kind");
  if (kind == nullptr || !kind->is_string()) return unexpected(ScriptError::worker());
  const std::optional<ScriptErrorKind> named = script_error_kind_from_text(kind->string);
  // An unknown kind text becomes a worker error. Any detail comes from of_kind's fixed texts, not
  // from the worker.
  return unexpected(ScriptError::of_kind(named.value_or(ScriptErrorKind::Worker)));
}

}  // namespace korvalen::overrides
