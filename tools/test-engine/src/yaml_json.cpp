/*
 * Turns mihomo's YAML into JSON by running a helper process for each document and checking its
 * answer. The text goes in through one pipe and the JSON comes back through another, strictly in
 * turn: write, close, read to the end, wait. Both public readers share this exchange and differ in
 * what they take from the answer. A refusal reported by the helper is passed on as it stands,
 * while a failure of the exchange itself gets a prefix naming the helper.
 */
#include "yaml_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"

#ifndef KORVALEN_YAML_JSON
#error "KORVALEN_YAML_JSON must name the korvalen-yaml-json helper"
#endif

namespace korvalen::test_engine {
namespace {

// The helper beside the engine's own program, where an installed engine keeps it (a build path
// may be hidden or gone there); else the one the build made, which the copies of the engine that
// tests put into directories of their own use.
const std::string& helper_path() {
  // Looked up once, on first use; later calls return the same path even if the files have changed
  // since.
  static const std::string path = [] {
    if (const auto own = platform::current_executable_path()) {
      const std::filesystem::path beside = own->parent_path() / "korvalen-yaml-json";
      if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return std::string(KORVALEN_YAML_JSON);
  }();
  return path;
}

std::string helper_failure(const std::string& what) {
  return "test engine: cannot read YAML with " + helper_path() + ": " + what;
}

// The helper's whole answer to `text`; its own failures as the test engine's texts.
Result<nlohmann::ordered_json, std::string> ask_helper(std::string_view text,
                                                       YamlDocument document,
                                                       const std::string& version) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return unexpected(helper_failure(std::strerror(errno)));
  platform::UniqueFd input_read(input[0]);
  platform::UniqueFd input_write(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) return unexpected(helper_failure(std::strerror(errno)));
  platform::UniqueFd output_read(output[0]);
  platform::UniqueFd output_write(output[1]);

  platform::SpawnRequest request;
  request.executable = helper_path();
  switch (document) {
    case YamlDocument::Config:
      request.arguments = {"config", version};
      break;
    case YamlDocument::Provider:
      request.arguments = {"provider"};
      break;
    case YamlDocument::Rules:
      request.arguments = {"rules"};
      break;
  }
  // The pipe ends are close-on-exec, so the child gets them through this mapping, as its standard
  // input and output. Its error output goes to the engine's own.
  request.descriptors = {{0, input_read.get()}, {1, output_write.get()}, {2, STDERR_FILENO}};
  auto child = platform::spawn_process(request);
  if (!child) return unexpected(helper_failure(child.error().to_string()));
  // The parent's copies must go: while it held `output_write` itself, the read loop below would
  // not see the end of the answer.
  input_read.reset();
  output_write.reset();

  // The helper reads all of its input before it writes anything, so writing first cannot block
  // against a full output pipe.
  const auto written = platform::write_all(input_write.get(), text);
  // Closing the pipe is what tells the helper its input is complete; without it both sides would
  // wait for each other.
  input_write.reset();
  std::string answer;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(output_read.get(), chunk, sizeof chunk);
    if (got > 0) {
      answer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // Waiting comes after the pipe is drained, since a helper blocked on a full pipe could not exit,
  // and before `written` is judged, so that the child is waited for after a failed write too.
  const auto status = child->wait();
  if (!status) return unexpected(helper_failure(status.error().to_string()));
  if (!written) return unexpected(helper_failure(written.error().to_string()));
  if (!status->exited_with(0)) return unexpected(helper_failure(status->to_string()));
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // tests.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return unexpected(helper_failure("unreadable answer"));
  }
  if (const auto error = parsed.find("error"); error != parsed.end() && error->is_string()) {
    return unexpected(error->get<std::string>());
  }
  if (!parsed.contains("value")) return unexpected(helper_failure("answer without a value"));
  return parsed;
}

// Goes through text because the two JSON types keep objects differently: {"b":1,"a":2} comes out
// with its keys sorted, a before b. Arrays keep their order.
nlohmann::json unordered(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(value.dump());
}

}  // namespace

Result<nlohmann::json, std::string> read_mihomo_yaml(std::string_view text, YamlDocument document,
                                                     const std::string& version) {
  // Indexing a constant object needs the key to exist; `ask_helper` has already made sure of
  // "value".
  const nlohmann::ordered_json answer = KV_TRY(ask_helper(text, document, version));
  return unordered(answer["value"]);
}

Result<MihomoDocument, std::string> read_mihomo_config_yaml(std::string_view text,
                                                           const std::string& version) {
  nlohmann::ordered_json answer = KV_TRY(ask_helper(text, YamlDocument::Config, version));
  // Presence is tested before indexing, since [] on a non-constant object would add a missing key
  // as null.
  if (!answer.contains("general") || !answer["general"].is_object() ||
      !answer.contains("dns_error") || !answer["dns_error"].is_string()) {
    return unexpected(helper_failure("answer without the controller's settings"));
  }
  // The raw values lose their key order here, while "general" is moved over with its order intact.
  return MihomoDocument{unordered(answer["value"]), std::move(answer["general"]),
                        answer["dns_error"].get<std::string>()};
}

}  // namespace korvalen::test_engine
