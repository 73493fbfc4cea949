#include "engine/geo_rule_sets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/direct_launch.h"
#include "engine/engine_threads.h"
#include "korvalen/convert/binary_rule_set.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_text.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Beside the sets' folder, which holds nothing but sets (and those set aside).
constexpr std::string_view kFailuresFileName = "rule-set-failures.json";
constexpr std::string_view kRefusedSuffix = ".refused-";
// A set whose download failed is not tried again before this has passed, doubled for each
// further failure in a row, up to the cap: a mirror that is down is not waited for at every
// start, and one that is back is tried again within the half hour.
constexpr std::chrono::seconds kFirstRetryDelay{30};
constexpr std::chrono::seconds kMaxRetryDelay{30 * 60};

std::string_view string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// The file below the mirror that a definition downloads, for the converter's remote geo sets
// only; a profile's own remote sets stay sing-box's to fetch.
std::optional<std::string> mirrored_geo_file(const Json& definition) {
  if (!definition.is_object() || string_member(definition, "type") != "remote" ||
      string_member(definition, "format") != "binary") {
    return std::nullopt;
  }
  auto file = convert::geo_rule_set_file(string_member(definition, "tag"));
  if (!file ||
      string_member(definition, "url") != std::string(convert::kGeoRuleSetBaseUrl) + *file) {
    return std::nullopt;
  }
  return file;
}

// How long ago the file was written; none when that cannot be told.
std::optional<std::chrono::hours> age_of(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::hours>(fs::file_time_type::clock::now() - written);
}

std::string seconds_text(std::chrono::seconds seconds) { return std::to_string(seconds.count()); }

// ---- Failed downloads, remembered per set ----

struct FailureRecord {
  std::uint64_t failures = 0;      // in a row
  std::uint64_t failed_at_ms = 0;  // Unix time
  std::string error;
};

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
  auto text = platform::read_file(directory.parent_path() / kFailuresFileName);
  if (!text) return Json::object();
  auto parsed = json::parse(*text);
  if (!parsed) return Json::object();
  Json records = json::to_nlohmann(std::move(parsed).value());
  return records.is_object() ? records : Json::object();
}

std::optional<FailureRecord> failure_of(const fs::path& directory, const std::string& tag) {
  const std::lock_guard lock(failures_lock());
  const Json records = read_failures(directory);
  const auto found = records.find(tag);
  if (found == records.end() || !found->is_object()) return std::nullopt;
  FailureRecord record;
  const auto failures = found->find("failures");
  const auto at = found->find("failed_at_ms");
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

std::chrono::seconds retry_delay(std::uint64_t failures) {
  std::chrono::seconds delay = kFirstRetryDelay;
  for (std::uint64_t more = 1; more < failures && delay < kMaxRetryDelay; ++more) delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

FailureRecord remember_failure(const fs::path& directory, const std::string& tag,
                               const std::string& error) {
  const std::lock_guard lock(failures_lock());
  Json records = read_failures(directory);
  FailureRecord record;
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

void forget_failure(const fs::path& directory, const std::string& tag) {
  const std::lock_guard lock(failures_lock());
  Json records = read_failures(directory);
  if (records.erase(tag) == 0) return;
  write_failures(directory, records);
}

// How long ago the last failure was and how long until the next try; none when a try is due
// (no failure, the back-off has passed, or the clock was set back past the failure).
struct BackOff {
  std::chrono::seconds ago;
  std::chrono::seconds due_in;
  FailureRecord record;
};

std::optional<BackOff> back_off(const fs::path& directory, const std::string& tag) {
  const std::optional<FailureRecord> record = failure_of(directory, tag);
  if (!record) return std::nullopt;
  const std::uint64_t now = now_ms();
  if (now < record->failed_at_ms) return std::nullopt;
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::milliseconds(now - record->failed_at_ms));
  const std::chrono::seconds delay = retry_delay(record->failures);
  if (ago >= delay) return std::nullopt;
  return BackOff{ago, delay - ago, *record};
}

// The text of a failure: "All sources failed: …", or the deadline's text when time ran out.
std::string failure_text(const DownloadFailure& failure, std::uint64_t deadline_secs) {
  if (failure.end != DownloadFailure::End::OutOfTime) return failure.text();
  return text::format(
      {"the {} s for the rule-set downloads ran out: {}", "规则集下载的 {} 秒已用完：{}"},
      {std::to_string(deadline_secs), failure.last_error});
}

std::string remembered_text(const std::string& tag, const FailureRecord& record,
                            std::string_view what) {
  return text::format_text("rule set {}: {} failed ({} in a row), next try in {} s: {}",
                           {tag, what, std::to_string(record.failures),
                            seconds_text(retry_delay(record.failures)), record.error});
}

// ---- Copies set aside ----

std::string utc_stamp() {
  const std::time_t now = WallClock::to_time_t(WallClock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return stamp;
}

// Renames `path` to "<path>.refused-<time>" (with a counter when that is taken); the new path.
Result<fs::path, std::string> set_aside(const fs::path& path) {
  const std::string base = path.string() + std::string(kRefusedSuffix) + utc_stamp();
  fs::path aside = base;
  for (int more = 2;; ++more) {
    std::error_code error;
    if (!fs::exists(aside, error) && !error) break;
    if (more > 100) return unexpected(std::string("no free name beside ") + path.string());
    aside = base + "-" + std::to_string(more);
  }
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) return unexpected(path.string() + ": " + error.message());
  return aside;
}

// ---- The download inside a start ----

// One start's downloads: one deadline for all sets, begun with the first of them.
class StartDownloads {
 public:
  explicit StartDownloads(EngineManager& manager)
      : manager_(manager),
        settings_(manager.settings()),
        noted_(settings_.download_abort ? settings_.download_abort->stops_begun() : 0) {}

  ~StartDownloads() {
    // The rest of the start is no longer waiting for a download.
    if (shown_) set_core_state(manager_, CoreState{CoreState::Phase::Starting, ""});
  }
  StartDownloads(const StartDownloads&) = delete;
  StartDownloads& operator=(const StartDownloads&) = delete;

  Result<void, DownloadFailure> fetch(const GeoDataSource& source, const std::string& tag,
                                      const std::string& file, const fs::path& destination) {
    if (!deadline_)
      deadline_ = Clock::now() + std::chrono::seconds(settings_.rule_set_download_secs);
    DownloadBounds bounds;
    bounds.per_try = std::chrono::seconds(settings_.rule_set_download_secs);
    bounds.deadline = deadline_;
    if (const std::shared_ptr<DownloadAbort> abort = settings_.download_abort) {
      bounds.abort = [abort, noted = noted_] { return abort->ends(noted); };
    }
    bounds.on_try = [this, &tag](const std::string& address) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - Clock::now());
      shown_ = true;
      set_core_state(
          manager_,
          CoreState{
              CoreState::Phase::Starting,
              text::format({"Downloading rule set {} from {}; the start waits at most {} s "
                            "more",
                            "正在下载规则集 {}：{}；启动最多再等待 {} 秒"},
                           {tag, address, seconds_text(std::max(left, std::chrono::seconds(1)))})});
    };
    return download_checked_file(manager_.runtime_dir, tag + ".srs",
                                 source.rule_set_addresses(file), destination, kMaxGeoRuleSetBytes,
                                 check_geo_rule_set_file, bounds);
  }

  std::uint64_t deadline_secs() const { return settings_.rule_set_download_secs; }

 private:
  EngineManager& manager_;
  const StartSettings settings_;
  const std::uint64_t noted_;
  std::optional<Clock::time_point> deadline_;
  bool shown_ = false;
};

GeoRuleSetError prepare_failure(const std::string& tag, const std::string& reason,
                                const fs::path& directory) {
  return GeoRuleSetError{
      text::format(
          {"Failed to prepare rule set {}: {}. If downloads keep failing, temporarily use a "
           "mobile hotspot for the first download, or copy {} from another device into {}",
           "规则集 {} 准备失败：{}。若多次失败：可临时用手机热点完成首次下载，或从其他可用设备"
           "复制 {} 到 {}"},
          {tag, reason, tag + ".srs", directory.string()}),
      false};
}

// A set without a usable copy: downloaded within the start's deadline, unless its last download
// failed too recently.
Result<void, GeoRuleSetError> fetch_missing_set(StartDownloads& downloads,
                                                const fs::path& runtime_dir,
                                                const GeoDataSource& source, const std::string& tag,
                                                const std::string& file, const fs::path& cached) {
  const fs::path directory = cached.parent_path();
  if (const std::optional<BackOff> waiting = back_off(directory, tag)) {
    log_core_decision(runtime_dir,
                      text::format_text("rule set {}: no copy, and the last download failed {} s "
                                        "ago; the next is due in {} s: {}",
                                        {tag, seconds_text(waiting->ago),
                                         seconds_text(waiting->due_in), waiting->record.error}));
    return unexpected(prepare_failure(
        tag,
        text::format(
            {"the last download failed {} s ago ({}); the next try is due in {} s",
             "上次下载于 {} 秒前失败（{}）；{} 秒后才会再试"},
            {seconds_text(waiting->ago), waiting->record.error, seconds_text(waiting->due_in)}),
        directory));
  }
  auto downloaded = downloads.fetch(source, tag, file, cached);
  if (downloaded) {
    forget_failure(directory, tag);
    return {};
  }
  if (downloaded.error().end == DownloadFailure::End::Aborted) {
    log_core_decision(runtime_dir, "rule set " + tag + ": download ended by a stop");
    return unexpected(GeoRuleSetError{
        text::format({"The start was stopped while rule set {} was being downloaded",
                      "规则集 {} 下载期间启动被停止"},
                     {tag}),
        true});
  }
  const std::string reason = failure_text(downloaded.error(), downloads.deadline_secs());
  const FailureRecord record = remember_failure(directory, tag, reason);
  log_core_decision(runtime_dir, remembered_text(tag, record, "download"));
  return unexpected(prepare_failure(tag, reason, directory));
}

// ---- The refresh after a start ----

struct RefreshJob {
  fs::path runtime_dir;
  std::shared_ptr<const GeoDataSource> source;
  std::vector<GeoRuleSetRefresh> sets;
  std::shared_ptr<DownloadAbort> abort;
  std::uint64_t noted = 0;
  std::chrono::seconds limit{120};
};

void refresh_sets(const RefreshJob& job) {
  const auto deadline = Clock::now() + job.limit;
  DownloadBounds bounds;
  bounds.per_try = job.limit;
  bounds.deadline = deadline;
  if (job.abort) bounds.abort = [&job] { return job.abort->ends(job.noted); };
  for (const GeoRuleSetRefresh& set : job.sets) {
    auto downloaded = download_checked_file(
        job.runtime_dir, set.tag + ".srs", job.source->rule_set_addresses(set.file),
        set.destination, kMaxGeoRuleSetBytes, check_geo_rule_set_file, bounds);
    const fs::path directory = set.destination.parent_path();
    if (downloaded) {
      forget_failure(directory, set.tag);
      std::error_code error;
      const auto size = fs::file_size(set.destination, error);
      log_core_decision(job.runtime_dir,
                        text::format_text("rule set {}: fetched again after the start ({} bytes)",
                                          {set.tag, std::to_string(error ? 0 : size)}));
      continue;
    }
    if (downloaded.error().end == DownloadFailure::End::Aborted) {
      log_core_decision(job.runtime_dir, "rule set " + set.tag + ": refresh ended by a stop");
      return;
    }
    const std::string reason =
        failure_text(downloaded.error(), static_cast<std::uint64_t>(job.limit.count()));
    const FailureRecord record = remember_failure(directory, set.tag, reason);
    log_core_decision(job.runtime_dir, remembered_text(set.tag, record, "refresh"));
  }
}

// The index N of "rule-set[N]" in an engine error line.
std::optional<std::size_t> refused_rule_set_index(std::string_view detail) {
  constexpr std::string_view kMarker = "rule-set[";
  const std::size_t at = detail.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t index = 0;
  std::size_t position = at + kMarker.size();
  const std::size_t digits_begin = position;
  while (position < detail.size() && detail[position] >= '0' && detail[position] <= '9' &&
         position - digits_begin < 6) {
    index = index * 10 + static_cast<std::size_t>(detail[position] - '0');
    ++position;
  }
  if (position == digits_begin || position >= detail.size() || detail[position] != ']') {
    return std::nullopt;
  }
  return index;
}

}  // namespace

Result<void, std::string> check_geo_rule_set_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return unexpected(error.message());
  if (size > kMaxGeoRuleSetBytes) return unexpected(std::string("the file is too large"));
  auto bytes = platform::read_file(path);
  if (!bytes) return unexpected(bytes.error().to_string());
  auto checked = convert::check_binary_rule_set(*bytes);
  if (!checked) return unexpected(std::move(checked).error());
  return {};
}

bool geo_rule_set_file_is_valid(const fs::path& path) {
  return check_geo_rule_set_file(path).has_value();
}

bool singbox_cache_file_holds(const fs::path& runtime_dir, const Json& config,
                              std::string_view url) {
  const auto experimental = config.find("experimental");
  if (experimental == config.end() || !experimental->is_object()) return false;
  const auto cache = experimental->find("cache_file");
  if (cache == experimental->end() || !cache->is_object()) return false;
  const auto enabled = cache->find("enabled");
  if (enabled == cache->end() || *enabled != true) return false;
  const std::string_view named = string_member(*cache, "path");
  const fs::path path = runtime_dir / (named.empty() ? fs::path("cache.db") : fs::path(named));
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  if (EVP_Digest(url.data(), url.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                 EVP_sha256(), nullptr) != 1) {
    return false;
  }
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) return false;
  // Read a block at a time; each block starts with the end of the one before, so that a digest
  // across two blocks is found too.
  constexpr std::size_t kBlock = 1024 * 1024;
  constexpr std::uint64_t kMaxCacheBytes = 256 * 1024 * 1024;
  std::string window;
  for (std::uint64_t offset = 0; offset < kMaxCacheBytes; offset += kBlock) {
    auto block = platform::read_at(file->get(), offset, kBlock);
    if (!block) return false;
    window += *block;
    if (window.find(digest) != std::string::npos) return true;
    if (block->size() < kBlock) return false;
    window.erase(0, window.size() - (digest.size() - 1));
  }
  return false;
}

Result<std::vector<GeoRuleSetRefresh>, GeoRuleSetError> use_cached_geo_rule_sets(
    EngineManager& manager, Json& config) {
  std::vector<GeoRuleSetRefresh> refreshes;
  const StartSettings settings = manager.settings();
  if (!settings.fetch_geo_data || !config.is_object()) return refreshes;
  const auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return refreshes;
  const auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return refreshes;
  const std::shared_ptr<const GeoDataSource> source =
      settings.geo_source ? settings.geo_source : public_geo_data_source();
  std::error_code error;
  const fs::path directory = fs::absolute(manager.runtime_dir, error) / kGeoRuleSetDirName;
  if (error) return unexpected(GeoRuleSetError{error.message(), false});
  bool directory_made = false;
  StartDownloads downloads(manager);

  for (Json& definition : *sets) {
    const std::optional<std::string> file = mirrored_geo_file(definition);
    if (!file) continue;
    if (!directory_made) {
      if (auto made = platform::ensure_dir(directory); !made) {
        return unexpected(
            GeoRuleSetError{directory.string() + ": " + made.error().to_string(), false});
      }
      directory_made = true;
    }
    const std::string tag(string_member(definition, "tag"));
    const fs::path cached = directory / (tag + ".srs");
    const GeoRuleSetRefresh refresh{tag, *file, cached};

    auto usable = check_geo_rule_set_file(cached);
    if (!usable && fs::exists(cached, error)) {
      // A copy an earlier version kept, or one damaged since: never handed to sing-box.
      auto aside = set_aside(cached);
      log_core_decision(manager.runtime_dir,
                        text::format_text("rule set {}: the kept copy is damaged ({}); {}",
                                          {tag, usable.error(),
                                           aside ? "set aside as " + aside->string()
                                                 : "cannot set it aside: " + aside.error()}));
    }
    if (usable) {
      const std::optional<std::chrono::hours> age = age_of(cached);
      if (age && *age < kGeoRuleSetRefreshInterval) {
        definition = convert::local_rule_set_definition(tag, cached.string());
        continue;
      }
      const std::string copy =
          text::format_text("rule set {}: starting with the copy of {} h ago; ",
                            {tag, age ? std::to_string(age->count()) : "?"});
      if (const std::optional<BackOff> waiting = back_off(directory, tag)) {
        log_core_decision(
            manager.runtime_dir,
            copy + text::format_text("its refresh is put off: the last one failed "
                                     "{} s ago, the next is due in {} s",
                                     {seconds_text(waiting->ago), seconds_text(waiting->due_in)}));
      } else {
        log_core_decision(manager.runtime_dir, copy + "it is fetched again after the start");
        refreshes.push_back(refresh);
      }
      definition = convert::local_rule_set_definition(tag, cached.string());
      continue;
    }
    if (singbox_cache_file_holds(manager.runtime_dir, config, string_member(definition, "url"))) {
      const bool waiting = back_off(directory, tag).has_value();
      log_core_decision(
          manager.runtime_dir,
          text::format_text("rule set {}: no copy, sing-box's cache file holds one, the set stays "
                            "remote; {}",
                            {tag, waiting ? "a copy is not fetched yet, the last download failed"
                                          : "a copy is fetched after the start"}));
      if (!waiting) refreshes.push_back(refresh);
      continue;
    }
    KV_TRY_VOID(fetch_missing_set(downloads, manager.runtime_dir, *source, tag, *file, cached));
    definition = convert::local_rule_set_definition(tag, cached.string());
  }
  return refreshes;
}

bool start_geo_rule_set_refresh(const EngineManager& manager, std::vector<GeoRuleSetRefresh> sets) {
  if (sets.empty()) return true;
  const StartSettings settings = manager.settings();
  RefreshJob job;
  job.runtime_dir = manager.runtime_dir;
  job.source = settings.geo_source ? settings.geo_source : public_geo_data_source();
  job.sets = std::move(sets);
  job.abort = settings.download_abort;
  job.noted = job.abort ? job.abort->stops_begun() : 0;
  job.limit = std::chrono::seconds(settings.rule_set_refresh_secs);
  return start_engine_thread("rule-set-refresh", [job = std::move(job)] { refresh_sets(job); });
}

std::optional<std::string> set_aside_refused_rule_set(EngineManager& manager,
                                                      std::string_view detail) {
  const std::optional<std::size_t> index = refused_rule_set_index(detail);
  if (!index) return std::nullopt;
  std::optional<std::string> applied = *manager.applied_config.lock();
  if (!applied) return std::nullopt;
  auto parsed = json::parse(*applied);
  if (!parsed) return std::nullopt;
  const Json config = json::to_nlohmann(std::move(parsed).value());
  const Json* sets = nullptr;
  if (config.is_object() && config.contains("route") && config["route"].is_object() &&
      config["route"].contains("rule_set") && config["route"]["rule_set"].is_array()) {
    sets = &config["route"]["rule_set"];
  }
  if (sets == nullptr || *index >= sets->size()) return std::nullopt;
  const Json& definition = (*sets)[*index];
  const std::string tag(string_member(definition, "tag"));
  const fs::path path(std::string(string_member(definition, "path")));
  std::error_code error;
  const fs::path directory = fs::absolute(manager.runtime_dir, error) / kGeoRuleSetDirName;
  // Only the client's own copies: a profile's local sets are the user's files.
  if (error || string_member(definition, "type") != "local" || tag.empty() ||
      path != directory / (tag + ".srs")) {
    return std::nullopt;
  }
  auto aside = set_aside(path);
  if (!aside) {
    log_core_decision(manager.runtime_dir,
                      text::format_text("rule set {}: sing-box refused the kept copy, which cannot "
                                        "be set aside: {}",
                                        {tag, aside.error()}));
    return text::format({"sing-box refused the rule set {} ({}); it could not be set aside ({}): "
                         "remove the file",
                         "sing-box 拒绝了规则集 {}（{}）；无法将其移开（{}）：请删除该文件"},
                        {tag, path.string(), aside.error()});
  }
  log_core_decision(
      manager.runtime_dir,
      text::format_text("rule set {}: sing-box refused the kept copy; set aside as {}",
                        {tag, aside->string()}));
  return text::format({"sing-box refused the rule set {} ({}); it was set aside as {} and is "
                       "downloaded again at the next start",
                       "sing-box 拒绝了规则集 {}（{}）；已将其移到 {}，下次启动时重新下载"},
                      {tag, path.string(), aside->string()});
}

}  // namespace korvalen::desktop
