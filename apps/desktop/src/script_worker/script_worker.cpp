#include "script_worker/script_worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvalen/json/json_reader.h"
#include "korvalen/overrides/script_protocol.h"
#include "korvalen/text/utf8.h"
#include "korvalen/yaml/yaml.h"
#include "script_worker/answer_slot.h"
#include "script_worker/budget_allocator.h"
#include "script_worker/script_engine.h"
#include "script_worker/wrapper_program.h"

namespace korvalen::desktop {
namespace {

using overrides::MAX_CONFIG_BYTES;
using overrides::MAX_RESULT_BYTES;
using overrides::MAX_SCRIPT_BYTES;
using overrides::MAX_WORKER_INPUT_BYTES;
using overrides::ScriptErrorKind;

// Room in the address space for memory the engine maps itself (buffers of resizable
// ArrayBuffers, its own heaps) beyond what the counting allocator lets through. Without a cap,
// a script could commit gigabytes that no allocation ever counted.
constexpr std::uint64_t kMappedMemoryHeadroom = 512ull * 1024 * 1024;

struct Request {
  std::string script;
  std::string config;
};

// The process-wide hardening, before anything reads the request: the spawn already did most of
// it; it is repeated here for a worker that was started some other way.
void harden_process() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Only standard input, output and error are the worker's business.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
}

// A last line behind the CPU watchdog, from the evaluation to the end of the run: past the soft
// limit the kernel sends the watchdog's own signal, past the hard one it kills. The limit counts
// the process's CPU time since its start, so it is set from what the worker's own reading of the
// request has used; the parent's deadline bounds that part.
void limit_cpu_time() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto soft = static_cast<rlim_t>(
      used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 +
      std::chrono::duration_cast<std::chrono::seconds>(SCRIPT_CPU_BUDGET).count() + 4);
  const rlimit cpu{soft, soft + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
}

std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Caps the address space at what is mapped now plus the budget and the headroom. Sanitizer
// builds map terabytes of shadow memory and count nothing; there no cap is set.
void cap_address_space() {
  if (!budget_allocator_installed()) return;
  const std::uint64_t limit = mapped_bytes() + SCRIPT_MEMORY_BUDGET + kMappedMemoryHeadroom;
  const rlimit address_space{limit, limit};
  ::setrlimit(RLIMIT_AS, &address_space);
}

Result<std::string, ScriptErrorKind> read_standard_input() {
  std::string input;
  // Growing the text by doubling would count about twice its size against the budget.
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    input.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(info.st_size), MAX_WORKER_INPUT_BYTES + 1));
  }
  char buffer[65536];
  while (input.size() <= MAX_WORKER_INPUT_BYTES) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(ScriptErrorKind::Budget);
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  if (input.size() > MAX_WORKER_INPUT_BYTES || !text::is_valid_utf8(input)) {
    return unexpected(ScriptErrorKind::Budget);
  }
  return input;
}

Result<Request, ScriptErrorKind> parse_request(std::string_view input) {
  auto parsed = json::parse(input);
  if (!parsed) return unexpected(ScriptErrorKind::Json);
  json::Value* script = parsed->is_object() ? parsed->find("script") : nullptr;
  json::Value* config = parsed->is_object() ? parsed->find("config") : nullptr;
  if (script == nullptr || !script->is_string() || config == nullptr || !config->is_string()) {
    return unexpected(ScriptErrorKind::Json);
  }
  if (script->string.size() > MAX_SCRIPT_BYTES || config->string.size() > MAX_CONFIG_BYTES) {
    return unexpected(ScriptErrorKind::Budget);
  }
  return Request{std::move(script->string), std::move(config->string)};
}

// The configuration as compact JSON with every mapping's keys in ascending byte order.
Result<std::string, ScriptErrorKind> config_as_json(std::string_view config) {
  auto document = yaml::read_yaml_sorted(config);
  if (!document) return unexpected(ScriptErrorKind::Json);
  try {
    return document->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return unexpected(ScriptErrorKind::Json);
  }
}

// The script's result as YAML. The generic tree reads it straight into objects with sorted
// keys: the strict reader's tree with positions would count twice against the memory budget
// for what a text that JSON.stringify wrote never needs (it has no duplicate keys).
Result<std::string, ScriptErrorKind> result_as_yaml(std::string_view result_json) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(result_json);
  } catch (const nlohmann::json::exception&) {
    return unexpected(ScriptErrorKind::Json);
  }
  if (!parsed.is_object()) return unexpected(ScriptErrorKind::NotObject);
  auto yaml_text = yaml::write_yaml(parsed);
  if (!yaml_text) return unexpected(ScriptErrorKind::Json);
  if (yaml_text->size() > MAX_RESULT_BYTES) return unexpected(ScriptErrorKind::Budget);
  return std::move(*yaml_text);
}

// The limits that guard the evaluation itself, set once the engine has started (it reserves its
// address space when the first context is made).
void limit_evaluation() {
  cap_address_space();
  limit_cpu_time();
  const std::string budget_line =
      overrides::worker_answer_line(overrides::worker_failure_json(ScriptErrorKind::Budget));
  // Without the watchdog a loop would only end at the parent's deadline: no worse than that, so
  // a failure to arm it does not stop the run.
  (void)arm_cpu_watchdog(SCRIPT_CPU_BUDGET, budget_line);
}

// The script's evaluation, and only that, under the memory budget: reading the request and
// writing the answer are the worker's own work, whose size the input and output limits bound.
Result<void, ScriptErrorKind> run_under_budget(ScriptContext& context, const ScriptSource& source) {
  const AllocatorMode before = enable_memory_budget();
  if (budget_allocator_installed() && before == AllocatorMode::Untouched) {
    return unexpected(ScriptErrorKind::Worker);
  }
  auto ran = context.run(source);
  end_memory_budget();
  return ran;
}

// The engine's form of the program. The request and the configuration's JSON go before the
// evaluation starts, so that they do not sit in memory beside what the script makes.
Result<ScriptSource, ScriptErrorKind> prepare_program(std::string input) {
  const Request request = KV_TRY(parse_request(input));
  input = std::string();
  const std::string config_json = KV_TRY(config_as_json(request.config));
  return ScriptSource::from_utf8(build_wrapper_program(request.script, config_json));
}

// Everything after the request is read.
Result<std::string, ScriptErrorKind> run_request(std::string input) {
  const ScriptSource source = KV_TRY(prepare_program(std::move(input)));
  ScriptContext context = KV_TRY(ScriptContext::create());
  limit_evaluation();
  KV_TRY_VOID(run_under_budget(context, source));
  disarm_cpu_watchdog();
  const std::string result_json =
      KV_TRY(context.completion_text(MAX_RESULT_BYTES, MAX_RESULT_BYTES));
  return result_as_yaml(result_json);
}

std::string answer_json(const Result<std::string, ScriptErrorKind>& outcome) {
  if (outcome) return overrides::worker_success_json(*outcome);
  return overrides::worker_failure_json(outcome.error());
}

[[noreturn]] void answer(const Result<std::string, ScriptErrorKind>& outcome) {
  answer_and_exit(overrides::worker_answer_line(answer_json(outcome)));
}

}  // namespace

void run_script_worker() {
  harden_process();
  // The engine's own allocator would keep its memory out of the count; "Malloc=1" sends it to
  // the process allocator. The parent sets it in the environment already; setting it here too
  // covers a worker started without it (the engine reads it when it first allocates).
  ::setenv("Malloc", "1", 1);
  // The allocator has served the process's start-up by now, unless it is not the process
  // allocator after all: then there would be no budget.
  if (budget_allocator_installed() && allocator_mode() == AllocatorMode::Untouched) {
    answer(unexpected(ScriptErrorKind::Worker));
  }
  auto input = read_standard_input();
  if (!input) answer(unexpected(input.error()));
  configure_script_engine();
  answer(run_request(std::move(*input)));
}

}  // namespace korvalen::desktop
