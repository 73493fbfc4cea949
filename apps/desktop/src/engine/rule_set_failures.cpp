/*
 * Keeps one JSON object, keyed by rule set tag, that counts download failures in a row, and turns
 * the count and the time of the last failure into a wait before the next try. A change reads the
 * whole file, alters one record and replaces the file, all under one process-wide mutex, so two
 * threads cannot lose each other's records. A back-off query holds that mutex only while it copies
 * the record and does its time arithmetic afterwards. Write errors are dropped: a lost record
 * costs no more than an earlier download try.
 */
#include "engine/rule_set_failures.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_text.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kFailuresFileName = "rule-set-failures.json";
constexpr std::chrono::seconds kFirstRetryDelay{30};
constexpr std::chrono::seconds kMaxRetryDelay{30 * 60};

// The view points into `object`, which must outlive it; a missing key or a value that is no string
// gives an empty view.
std::string_view string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// The start and the refresh after it may both write the file.
std::mutex& failures_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch())
          .count());
}

// The records in the file; an unreadable or damaged file counts as none (a download is tried).
Json read_failures(const fs::path& directory) {
  // `directory` must come without a trailing slash: parent_path() of "/a/sets" is "/a", but of
  // "/a/sets/" it is "/a/sets", inside the folder of sets.
  auto text = platform::read_file(directory.parent_path() / kFailuresFileName);
  if (!text) return Json::object();
  auto parsed = json::parse(*text);
  if (!parsed) return Json::object();
  Json records = json::to_nlohmann(std::move(parsed).value());
  return records.is_object() ? records : Json::object();
}

std::optional<RuleSetFailure> failure_of(const fs::path& directory, const std::string& tag) {
  const std::lock_guard lock(failures_lock());
  const Json records = read_failures(directory);
  const auto found = records.find(tag);
  if (found == records.end() || !found->is_object()) return std::nullopt;
  RuleSetFailure record;
  const auto failures = found->find("failures");
  const auto at = found->find("failed_at_ms");
  // Both numbers are needed to work out a wait, so a record lacking either counts as no failure; a
  // missing error text is accepted and left empty.
  if (failures == found->end() || !failures->is_number_unsigned() || at == found->end() ||
      !at->is_number_unsigned()) {
    return std::nullopt;
  }
  record.failures = failures->get<std::uint64_t>();
  record.failed_at_ms = at->get<std::uint64_t>();
  record.error = std::string(string_member(*found, "error"));
  return record;
}

void write_failures(const fs::path& directory, const Json& records) {
  (void)platform::write_file_atomic(directory.parent_path() / kFailuresFileName,
                                    json::dump_text(records));
}

}  // namespace

std::chrono::seconds rule_set_retry_delay(std::uint64_t failures) {
  std::chrono::seconds delay = kFirstRetryDelay;
  // One failure gives 30 s, two give 60 s, six give 960 s; the seventh doubles to 1920 s and is
  // cut to 1800 s below. The check on `delay` also ends the loop early, so a huge count read from
  // the file can neither overflow nor spin. Zero failures give 30 s too.
  for (std::uint64_t more = 1; more < failures && delay < kMaxRetryDelay; ++more) delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

RuleSetFailure remember_rule_set_failure(const fs::path& directory, const std::string& tag,
                                         const std::string& error) {
  const std::lock_guard lock(failures_lock());
  Json records = read_failures(directory);
  RuleSetFailure record;
  // The count goes on from the stored one; without a usable record it starts at 0 and the
  // increment below makes it 1.
  if (const auto found = records.find(tag); found != records.end() && found->is_object() &&
                                            found->contains("failures") &&
                                            (*found)["failures"].is_number_unsigned()) {
    record.failures = (*found)["failures"].get<std::uint64_t>();
  }
  ++record.failures;
  record.failed_at_ms = now_ms();
  record.error = error;
  records[tag] = {{"failures", record.failures},
                  {"failed_at_ms", record.failed_at_ms},
                  {"error", record.error}};
  write_failures(directory, records);
  return record;
}

void forget_rule_set_failure(const fs::path& directory, const std::string& tag) {
  const std::lock_guard lock(failures_lock());
  Json records = read_failures(directory);
  // A set without a recorded failure leaves the file untouched, so an ordinary successful download
  // causes no write.
  if (records.erase(tag) == 0) return;
  write_failures(directory, records);
}

std::optional<RuleSetBackOff> rule_set_back_off(const fs::path& directory, const std::string& tag) {
  const std::optional<RuleSetFailure> record = failure_of(directory, tag);
  if (!record) return std::nullopt;
  const std::uint64_t now = now_ms();
  // The subtraction below is unsigned and would wrap to a huge age if the clock now stands before
  // the failure.
  if (now < record->failed_at_ms) return std::nullopt;
  // Rounds down: 29,999 ms count as 29 s, so after a first failure `due_in` is 1 s. As equal
  // values return below, `due_in` is at least 1 s.
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::milliseconds(now - record->failed_at_ms));
  const std::chrono::seconds delay = rule_set_retry_delay(record->failures);
  if (ago >= delay) return std::nullopt;
  return RuleSetBackOff{ago, delay - ago, *record};
}

}  // namespace korvalen::desktop
