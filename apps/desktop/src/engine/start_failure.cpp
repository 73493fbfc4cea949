/*
 * Turns what is known about a start that brought no core up into one message in the current
 * language. The two detail builders share a pattern: first how long the start ran, then the best
 * cause found in the core's captured output under runtime_dir, last the path of that output. Their
 * text carries no "failed to start" prefix; start_failure_text and tun_start_failure_text add one,
 * and start_failed_state wraps a finished message into a state.
 */
#include "engine/start_failure.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "engine/core_output.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

// How long something took: "480 ms" below a second, else seconds with one decimal ("120.0 s").
std::string duration_text(std::chrono::steady_clock::duration took) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (millis < 1000) {
    // The clamp shows a negative duration as 0 ms. The count is truncated, so 999.9 ms still takes
    // this branch and reads "999 ms".
    return text::format({"{} ms", "{} 毫秒"}, {std::to_string(std::max<std::int64_t>(millis, 0))});
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(took).count());
  return text::format({"{} s", "{} 秒"}, {seconds});
}

// " (see {file})", where the core's output is.
std::string see_output(const std::filesystem::path& runtime_dir) {
  return text::format({" (see {})", "（详见 {}）"}, {core_output_file(runtime_dir).string()});
}

}  // namespace

std::string start_failure_text(std::string_view detail) {
  return text::format({"Core failed to start: {}", "内核启动失败：{}"}, {detail});
}

std::string tun_start_failure_text(std::string_view detail) {
  return text::format({"TUN core failed to start: {}", "TUN 内核启动失败：{}"}, {detail});
}

std::string process_end_text(const platform::ExitStatus& status) {
  if (!status.signaled) {
    return text::format({"exit code {}", "退出码 {}"}, {std::to_string(status.code)});
  }
  const std::string number = std::to_string(status.code);
  // When signaled is set, code holds the signal number. The lookup yields the name without its
  // prefix ("KILL" for 9), which is why the template adds SIG, and null for a number it has no
  // name for; then the number stands alone.
  const char* abbreviation = ::sigabbrev_np(status.code);
  if (abbreviation == nullptr) {
    return text::format({"killed by signal {}", "被信号 {} 终止"}, {number});
  }
  return text::format({"killed by signal {}, SIG{}", "被信号 {}（SIG{}）终止"},
                      {number, abbreviation});
}

std::string ended_during_start_detail(const std::filesystem::path& runtime_dir,
                                      std::chrono::steady_clock::duration ran,
                                      const std::optional<platform::ExitStatus>& end,
                                      const std::string& waiting_for) {
  const std::string took = duration_text(ran);
  // Without an exit status this stays empty and the sentence simply lacks the parenthesis; with
  // one it reads, for instance, "the core ended 480 ms after it was started (exit code 1)".
  const std::string how = end ? text::format({" ({})", "（{}）"}, {process_end_text(*end)}) : "";
  std::string ended = text::format(
      {"the core ended {} after it was started{}", "内核启动 {}后结束{}"}, {took, how});
  // An error line found in the output explains the end by itself, so waiting_for is left out here.
  // It appears only in the two fallbacks below.
  if (const std::optional<std::string> error = scan_core_stdio_errors(runtime_dir)) {
    ended += text::pick({": ", "："}) + *error;
  } else if (const std::optional<std::string> last = last_core_output_line(runtime_dir)) {
    ended += text::format(
        {", before it was ready ({}); its last output: {}", "，尚未就绪（{}）；其最后输出：{}"},
        {waiting_for, *last});
  } else {
    ended += text::format({", before it was ready ({}), without writing any output",
                           "，尚未就绪（{}），且没有任何输出"},
                          {waiting_for});
  }
  return ended + see_output(runtime_dir);
}

std::string start_timed_out_detail(const std::filesystem::path& runtime_dir,
                                   std::chrono::steady_clock::duration waited,
                                   const std::string& waiting_for) {
  std::string timed_out = text::format({"the start timed out after {}: {}", "启动 {}后超时：{}"},
                                       {duration_text(waited), waiting_for});
  if (const std::optional<std::string> error = scan_core_stdio_errors(runtime_dir)) {
    timed_out += text::format({"; the core's last error: {}", "；内核最后的错误：{}"}, {*error});
  } else {
    // Unlike an early end, a timeout does not fall back to the last output line: waiting_for is
    // already part of the sentence.
    timed_out += text::pick({"; the core wrote no error", "；内核没有输出错误"});
  }
  return timed_out + see_output(runtime_dir);
}

CoreState start_failed_state(std::string message) {
  return CoreState{CoreState::Phase::Crashed, std::move(message), true};
}

}  // namespace korvalen::desktop
