/*
 * Turns the remote geo rule sets of a sing-box configuration into local files before a start, and
 * renews those files afterwards. use_cached_geo_rule_sets walks route.rule_set and edits it in
 * place: a valid kept copy is named as a local set, a set found in sing-box's cache file stays
 * remote, and the rest are downloaded while the start waits. The sets it returns are input for
 * start_geo_rule_set_refresh, which downloads them on an engine thread. set_aside_refused_rule_set
 * works after the engine has refused a file and renames that file, so that a later start does not
 * pick it up. Both download paths share the failure records kept per directory and tag, so a
 * failure in one puts off the other.
 */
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
#include "engine/rule_set_failures.h"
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

// Goes after the complete file name, so a file set aside no longer matches the "<tag>.srs" that a
// start looks for.
constexpr std::string_view kRefusedSuffix = ".refused-";

// Gives an empty view when the member is absent or not a string, so callers can compare without a
// check of their own. The view points into `object`: copy it before that member is replaced.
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
  // The file name is derived from the tag, and the URL must then be exactly the base URL plus that
  // name. A set with a known tag but another URL is left as it is.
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
  // Whole hours, cut off rather than rounded: a file written 59 minutes ago is 0 h old.
  return std::chrono::duration_cast<std::chrono::hours>(fs::file_time_type::clock::now() - written);
}

std::string seconds_text(std::chrono::seconds seconds) { return std::to_string(seconds.count()); }

// The text of a failure: "All sources failed: …", or the deadline's text when time ran out.
std::string failure_text(const DownloadFailure& failure, std::uint64_t deadline_secs) {
  // Only the deadline case needs its own words, because the limit that ran out explains more than
  // the last error alone; that error is still appended.
  if (failure.end != DownloadFailure::End::OutOfTime) return failure.text();
  return text::format(
      {"the {} s for the rule-set downloads ran out: {}", "规则集下载的 {} 秒已用完：{}"},
      {std::to_string(deadline_secs), failure.last_error});
}

std::string remembered_text(const std::string& tag, const RuleSetFailure& record,
                            std::string_view what) {
  return text::format_text("rule set {}: {} failed ({} in a row), next try in {} s: {}",
                           {tag, what, std::to_string(record.failures),
                            seconds_text(rule_set_retry_delay(record.failures)), record.error});
}

// ---- Copies set aside ----

std::string utc_stamp() {
  const std::time_t now = WallClock::to_time_t(WallClock::now());
  std::tm parts{};
  // gmtime_r fills the caller's struct instead of a static one shared between threads. The stamp
  // looks like 20300102T030405Z, 16 characters, and has no colons or spaces that would be awkward
  // in a file name.
  gmtime_r(&now, &parts);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return stamp;
}

// Renames `path` to "<path>.refused-<time>" (with a counter when that is taken); the new path.
Result<fs::path, std::string> set_aside(const fs::path& path) {
  const std::string base = path.string() + std::string(kRefusedSuffix) + utc_stamp();
  fs::path aside = base;
  // Two copies set aside within one second would get the same name, and a rename replaces an
  // existing target. So the plain name is tried first, then "-2", "-3" and so on up to "-100". A
  // name whose existence cannot be determined counts as taken.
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
  // The count of stops is read here, before any download, and handed back to the abort object on
  // each query, so that stops begun earlier can be told from one begun during this start.
  explicit StartDownloads(EngineManager& manager)
      : manager_(manager),
        settings_(manager.settings()),
        noted_(settings_.download_abort ? settings_.download_abort->stops_begun() : 0) {}

  // Runs on each way out of use_cached_geo_rule_sets once the object exists, failures included;
  // otherwise the text of the last try would stay in the core's state. Nothing is set when no
  // address was tried.
  ~StartDownloads() {
    // The rest of the start is no longer waiting for a download.
    if (shown_) set_core_state(manager_, CoreState{CoreState::Phase::Starting, ""});
  }
  StartDownloads(const StartDownloads&) = delete;
  StartDownloads& operator=(const StartDownloads&) = delete;

  Result<void, DownloadFailure> fetch(const GeoDataSource& source, const std::string& tag,
                                      const std::string& file, const fs::path& destination) {
    // The clock starts with the first download, so time spent checking kept copies does not count.
    // With a limit of 120 s, a first set that takes 90 s leaves 30 s for all the others together.
    if (!deadline_)
      deadline_ = Clock::now() + std::chrono::seconds(settings_.rule_set_download_secs);
    DownloadBounds bounds;
    // One try may use up the whole limit; the shared deadline is what shortens the tries of later
    // sets.
    bounds.per_try = std::chrono::seconds(settings_.rule_set_download_secs);
    bounds.deadline = deadline_;
    if (const std::shared_ptr<DownloadAbort> abort = settings_.download_abort) {
      // Holds its own reference to the abort object and a copy of the count, so this callback does
      // not depend on the lifetime of this object.
      bounds.abort = [abort, noted = noted_] { return abort->ends(noted); };
    }
    // Refers to this object and to the caller's tag, so it must not be called after fetch has
    // returned. It relies on the deadline having been set above.
    bounds.on_try = [this, &tag](const std::string& address) {
      // The cast drops fractions: 0.4 s left becomes 0, which the text below raises to 1 so that
      // it does not announce a wait of no time.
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
    // The check passed along is the same one a start applies to kept copies, so both judge a file
    // by one standard.
    return download_checked_file(manager_.runtime_dir, tag + ".srs",
                                 source.rule_set_addresses(file), destination, kMaxGeoRuleSetBytes,
                                 check_geo_rule_set_file, bounds);
  }

  std::uint64_t deadline_secs() const { return settings_.rule_set_download_secs; }
  // Whether the downloads' one deadline has passed (it starts with the first download).
  bool out_of_time() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  EngineManager& manager_;
  // A copy taken once, so that all sets of a start are held to the same limit even if the
  // manager's settings change meanwhile. It must stay declared before noted_, whose initializer
  // reads it.
  const StartSettings settings_;
  const std::uint64_t noted_;
  std::optional<Clock::time_point> deadline_;
  // Set by the first try of an address; tells the destructor that there is a download text to
  // clear.
  bool shown_ = false;
};

// One set the start lacks and why it could not be had.
struct MissingSet {
  std::string tag;
  std::string reason;
};

std::string joined(const std::vector<std::string>& parts, const text::Bilingual& separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += text::pick(separator);
    out += part;
  }
  return out;
}

// The start's failure, naming every set it lacks at once: a user who copies the files by hand
// learns all of them from one attempt.
GeoRuleSetError prepare_failure(const std::vector<MissingSet>& missing, const fs::path& directory) {
  // The file names go into the advice on copying by hand, the tags and reasons into the
  // description of the failure.
  std::vector<std::string> tags;
  std::vector<std::string> files;
  std::vector<std::string> reasons;
  for (const MissingSet& set : missing) {
    tags.push_back(set.tag);
    files.push_back(set.tag + ".srs");
    reasons.push_back(text::format({"{}: {}", "{}：{}"}, {set.tag, set.reason}));
  }
  const text::Bilingual kList{", ", "、"};
  const std::string advice = text::format(
      {"If downloads keep failing, temporarily use a mobile hotspot for the first download, or "
       "copy {} from another device into {}",
       "若多次失败：可临时用手机热点完成首次下载，或从其他可用设备复制 {} 到 {}"},
      {joined(files, kList), directory.string()});
  // A single set is named once; with several, each reason carries its tag so that it can be
  // matched. The `false` in both results marks a real failure, as against the `true`
  // fetch_missing_sets gives for a stop.
  if (missing.size() == 1) {
    return GeoRuleSetError{
        text::format({"Failed to prepare rule set {}: {}. {}", "规则集 {} 准备失败：{}。{}"},
                     {missing[0].tag, missing[0].reason, advice}),
        false};
  }
  return GeoRuleSetError{
      text::format({"Failed to prepare rule sets {}: {}. {}", "规则集 {} 准备失败：{}。{}"},
                   {joined(tags, kList), joined(reasons, {"; ", "；"}), advice}),
      false};
}

// A set the start has no usable copy of, and the definition that is to name its file.
struct PendingSet {
  // Points into the configuration's rule_set array. Elements may be assigned, but adding or
  // removing any while sets are pending would leave this dangling.
  Json* definition;
  std::string tag;
  std::string file;  // below the mirror
  fs::path cached;
};

// Why `set` may not be downloaded now: its last download failed too recently. None when a try
// is due.
std::optional<std::string> backed_off_reason(const fs::path& runtime_dir, const PendingSet& set) {
  // The failure records lie in the directory of the copies, so it is derived from the path of the
  // copy that is wanted.
  const std::optional<RuleSetBackOff> waiting =
      rule_set_back_off(set.cached.parent_path(), set.tag);
  if (!waiting) return std::nullopt;
  log_core_decision(runtime_dir,
                    text::format_text("rule set {}: no copy, and the last download failed {} s "
                                      "ago; the next is due in {} s: {}",
                                      {set.tag, seconds_text(waiting->ago),
                                       seconds_text(waiting->due_in), waiting->record.error}));
  return text::format(
      {"the last download failed {} s ago ({}); the next try is due in {} s",
       "上次下载于 {} 秒前失败（{}）；{} 秒后才会再试"},
      {seconds_text(waiting->ago), waiting->record.error, seconds_text(waiting->due_in)});
}

// Downloads `set` within the start's deadline; why it failed, or none once it is there. Sets the
// flag when a stop ended the download (nothing failed then).
std::optional<std::string> download_missing_set(StartDownloads& downloads,
                                                const fs::path& runtime_dir,
                                                const GeoDataSource& source, const PendingSet& set,
                                                bool& stopped) {
  const fs::path directory = set.cached.parent_path();
  if (downloads.out_of_time()) {
    // Never tried: nothing is remembered against it.
    log_core_decision(runtime_dir,
                      "rule set " + set.tag + ": not tried, the downloads' time ran out");
    return text::format({"not tried: the {} s for the rule-set downloads ran out",
                         "未尝试：规则集下载的 {} 秒已用完"},
                        {std::to_string(downloads.deadline_secs())});
  }
  auto downloaded = downloads.fetch(source, set.tag, set.file, set.cached);
  if (downloaded) {
    // A success ends the row of failures, so no back-off is left over for the next refresh.
    forget_rule_set_failure(directory, set.tag);
    return std::nullopt;
  }
  // A stop says nothing about the sources, so it is not remembered; otherwise stopping a start
  // would put off the download at the next one.
  if (downloaded.error().end == DownloadFailure::End::Aborted) {
    log_core_decision(runtime_dir, "rule set " + set.tag + ": download ended by a stop");
    stopped = true;
    return text::format({"The start was stopped while rule set {} was being downloaded",
                         "规则集 {} 下载期间启动被停止"},
                        {set.tag});
  }
  const std::string reason = failure_text(downloaded.error(), downloads.deadline_secs());
  // The reason is stored with the record, because a later start that has to wait quotes it in its
  // own message.
  const RuleSetFailure record = remember_rule_set_failure(directory, set.tag, reason);
  log_core_decision(runtime_dir, remembered_text(set.tag, record, "download"));
  return reason;
}

// The sets without a usable copy, each downloaded within the start's one deadline and then
// named as a local set. The start fails naming every set it still lacks. A set whose last
// download failed too recently fails it at once, before anything is downloaded: a start that
// cannot go on is not held by downloads it does not need.
Result<void, GeoRuleSetError> fetch_missing_sets(StartDownloads& downloads,
                                                 const fs::path& runtime_dir,
                                                 const GeoDataSource& source,
                                                 const std::vector<PendingSet>& pending,
                                                 const fs::path& directory) {
  // Parallel to `pending`: at the end, an entry without a reason is a set that is now on disk.
  std::vector<std::optional<std::string>> reasons(pending.size());
  std::optional<std::string> waited_for;
  // All sets are examined before the first download. With A, B and C pending and only B backed
  // off, B keeps its own reason, A and C are reported as not tried because of B, and nothing is
  // downloaded.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    reasons[i] = backed_off_reason(runtime_dir, pending[i]);
    if (reasons[i] && !waited_for) waited_for = pending[i].tag;
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (reasons[i]) continue;
    if (waited_for) {
      reasons[i] = text::format(
          {"not tried: the start cannot go on without {}", "未尝试：缺少 {}，启动无法继续"},
          {*waited_for});
      continue;
    }
    bool stopped = false;
    reasons[i] = download_missing_set(downloads, runtime_dir, source, pending[i], stopped);
    // Ends the loop without trying the remaining sets and without the advice on copying files,
    // since the start was stopped on purpose.
    if (stopped) return unexpected(GeoRuleSetError{*reasons[i], true});
    // The definition is switched to the local file only after the download succeeded, so it does
    // not name a file that is not there.
    if (!reasons[i]) {
      *pending[i].definition =
          convert::local_rule_set_definition(pending[i].tag, pending[i].cached.string());
    }
  }
  std::vector<MissingSet> missing;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (reasons[i]) missing.push_back(MissingSet{pending[i].tag, *reasons[i]});
  }
  // Sets that did arrive keep their files even when the start fails, so the next start finds those
  // copies and has fewer to fetch.
  if (missing.empty()) return {};
  return unexpected(prepare_failure(missing, directory));
}

// ---- The refresh after a start ----

struct RefreshJob {
  // Everything the thread needs is held by value or shared pointer; there is no reference to the
  // manager, so the job does not depend on how long it lives.
  fs::path runtime_dir;
  std::shared_ptr<const GeoDataSource> source;
  std::vector<GeoRuleSetRefresh> sets;
  std::shared_ptr<DownloadAbort> abort;
  std::uint64_t noted = 0;
  std::chrono::seconds limit{120};
};

void refresh_sets(const RefreshJob& job) {
  // One deadline for the whole list, as in a start. A failed set is recorded and the loop goes on,
  // since each of these sets already has a copy or an entry in sing-box's cache file; only a stop
  // ends the job early.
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
      forget_rule_set_failure(directory, set.tag);
      std::error_code error;
      // Used for the log line only; a size that cannot be read is shown as 0 and does not undo the
      // success.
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
    const RuleSetFailure record = remember_rule_set_failure(directory, set.tag, reason);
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
  // At most six digits are read, which keeps the index far from overflowing. "rule-set[12]" gives
  // 12; "rule-set[1234567]" gives none, because the character after the sixth digit is not the
  // closing bracket.
  while (position < detail.size() && detail[position] >= '0' && detail[position] <= '9' &&
         position - digits_begin < 6) {
    index = index * 10 + static_cast<std::size_t>(detail[position] - '0');
    ++position;
  }
  // Rejects a marker without digits, a text that ends before the bracket, and digits followed by
  // anything else. Only the first marker in the line is considered.
  if (position == digits_begin || position >= detail.size() || detail[position] != ']') {
    return std::nullopt;
  }
  return index;
}

}  // namespace

Result<void, std::string> check_geo_rule_set_file(const fs::path& path) {
  std::error_code error;
  // A missing file already fails here, which is how a start learns that it has no copy. The size
  // is compared before reading, so that an oversized file is not loaded into memory.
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

// Looks for the raw SHA-256 digest of `url` in the cache file's bytes, without parsing the
// database. Anything that prevents the search, such as a disabled cache or an unreadable file,
// gives false, and the caller then downloads the set itself.
bool singbox_cache_file_holds(const fs::path& runtime_dir, const Json& config,
                              std::string_view url) {
  const auto experimental = config.find("experimental");
  if (experimental == config.end() || !experimental->is_object()) return false;
  const auto cache = experimental->find("cache_file");
  if (cache == experimental->end() || !cache->is_object()) return false;
  const auto enabled = cache->find("enabled");
  // Only the boolean true counts; an absent member or the text "true" means that the cache is not
  // in use.
  if (enabled == cache->end() || *enabled != true) return false;
  const std::string_view named = string_member(*cache, "path");
  // A relative name is taken below the runtime directory, while an absolute one replaces it, as
  // the path operator defines. Without a name, cache.db is assumed.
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
  // At most 256 blocks of 1 MiB are read; a digest lying beyond that is reported as not found.
  for (std::uint64_t offset = 0; offset < kMaxCacheBytes; offset += kBlock) {
    auto block = platform::read_at(file->get(), offset, kBlock);
    if (!block) return false;
    window += *block;
    if (window.find(digest) != std::string::npos) return true;
    // A short block is taken as the end of the file. Past this line the window holds at least one
    // full block, so the subtraction below cannot wrap around.
    if (block->size() < kBlock) return false;
    // Keeps the last 31 bytes, one fewer than the 32 of the digest. If 10 digest bytes end this
    // block and 22 begin the next, the next window holds all 32, while the window stays little
    // larger than a block.
    window.erase(0, window.size() - (digest.size() - 1));
  }
  return false;
}

Result<std::vector<GeoRuleSetRefresh>, GeoRuleSetError> use_cached_geo_rule_sets(
    EngineManager& manager, Json& config) {
  std::vector<GeoRuleSetRefresh> refreshes;
  const StartSettings settings = manager.settings();
  // With fetching turned off, or without a rule_set array, the configuration stays untouched and
  // the empty result means there is nothing to refresh.
  if (!settings.fetch_geo_data || !config.is_object()) return refreshes;
  const auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return refreshes;
  const auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return refreshes;
  const std::shared_ptr<const GeoDataSource> source =
      settings.geo_source ? settings.geo_source : public_geo_data_source();
  std::error_code error;
  // Made absolute because the path is written into the configuration, where it must not depend on
  // the engine's working directory. set_aside_refused_rule_set builds it the same way and compares
  // paths, so the two must change together.
  const fs::path directory = fs::absolute(manager.runtime_dir, error) / kGeoRuleSetDirName;
  if (error) return unexpected(GeoRuleSetError{error.message(), false});
  bool directory_made = false;
  StartDownloads downloads(manager);
  std::vector<PendingSet> pending;

  for (Json& definition : *sets) {
    const std::optional<std::string> file = mirrored_geo_file(definition);
    if (!file) continue;
    // Made on the first geo set met, so a configuration without such sets creates no directory.
    if (!directory_made) {
      if (auto made = platform::ensure_dir(directory); !made) {
        return unexpected(
            GeoRuleSetError{directory.string() + ": " + made.error().to_string(), false});
      }
      directory_made = true;
    }
    // A copy, because string_member returns a view into the definition, and the definition is
    // replaced further down while the tag is still in use.
    const std::string tag(string_member(definition, "tag"));
    const fs::path cached = directory / (tag + ".srs");
    const GeoRuleSetRefresh refresh{tag, *file, cached};

    auto usable = check_geo_rule_set_file(cached);
    // A missing copy is not usable either; only a file that exists and fails the check is moved.
    // If the move fails, that is just logged, and the set is treated like one without a copy.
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
      // A fresh copy needs no further work. When the age cannot be told, the copy counts as old:
      // it is used, and a refresh is considered.
      if (age && *age < kGeoRuleSetRefreshInterval) {
        definition = convert::local_rule_set_definition(tag, cached.string());
        continue;
      }
      const std::string copy =
          text::format_text("rule set {}: starting with the copy of {} h ago; ",
                            {tag, age ? std::to_string(age->count()) : "?"});
      // The back-off affects only the refresh. The old copy serves this start either way, so a
      // start does not wait for a network when it has a valid file.
      if (const std::optional<RuleSetBackOff> waiting = rule_set_back_off(directory, tag)) {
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
    // Asked only when there is no usable copy. The definition is deliberately left remote, with
    // its URL, so that sing-box can find its cached entry; once a refresh has stored a copy, a
    // later start switches to the local file.
    if (singbox_cache_file_holds(manager.runtime_dir, config, string_member(definition, "url"))) {
      const bool waiting = rule_set_back_off(directory, tag).has_value();
      log_core_decision(
          manager.runtime_dir,
          text::format_text("rule set {}: no copy, sing-box's cache file holds one, the set stays "
                            "remote; {}",
                            {tag, waiting ? "a copy is not fetched yet, the last download failed"
                                          : "a copy is fetched after the start"}));
      if (!waiting) refreshes.push_back(refresh);
      continue;
    }
    // Downloads wait until the loop is done, so that back-offs are known for all missing sets and
    // one error can name them together.
    pending.push_back(PendingSet{&definition, tag, *file, cached});
  }
  // On failure the error is returned and the refreshes collected so far are dropped.
  KV_TRY_VOID(fetch_missing_sets(downloads, manager.runtime_dir, *source, pending, directory));
  return refreshes;
}

bool start_geo_rule_set_refresh(const EngineManager& manager, std::vector<GeoRuleSetRefresh> sets) {
  // Nothing to do counts as success, and no thread is started.
  if (sets.empty()) return true;
  const StartSettings settings = manager.settings();
  RefreshJob job;
  job.runtime_dir = manager.runtime_dir;
  job.source = settings.geo_source ? settings.geo_source : public_geo_data_source();
  job.sets = std::move(sets);
  job.abort = settings.download_abort;
  // Read on the caller's thread before the new one exists, so a stop begun between here and the
  // first download is not mistaken for an earlier one.
  job.noted = job.abort ? job.abort->stops_begun() : 0;
  job.limit = std::chrono::seconds(settings.rule_set_refresh_secs);
  // The closure owns the job, so refresh_sets can refer to it for as long as the thread runs.
  return start_engine_thread("rule-set-refresh", [job = std::move(job)] { refresh_sets(job); });
}

std::optional<std::string> set_aside_refused_rule_set(EngineManager& manager,
                                                      std::string_view detail) {
  const std::optional<std::size_t> index = refused_rule_set_index(detail);
  if (!index) return std::nullopt;
  // The engine's index counts entries of the configuration it was given, so the applied text is
  // consulted, not the current settings. It is copied out in one statement, so the lock is not
  // held during parsing.
  std::optional<std::string> applied = *manager.applied_config.lock();
  if (!applied) return std::nullopt;
  auto parsed = json::parse(*applied);
  if (!parsed) return std::nullopt;
  const Json config = json::to_nlohmann(std::move(parsed).value());
  const Json* sets = nullptr;
  // The configuration is const, and reading an absent key of a const nlohmann object with [] is
  // undefined; hence each level is tested with contains first.
  if (config.is_object() && config.contains("route") && config["route"].is_object() &&
      config["route"].contains("rule_set") && config["route"]["rule_set"].is_array()) {
    sets = &config["route"]["rule_set"];
  }
  // The index comes from a line of text, so it is checked against the array before use.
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
  // Once the file is renamed, the next start finds no copy and goes on to sing-box's cache file or
  // a download.
  auto aside = set_aside(path);
  // The file is still in place here, and the next start would use it again if it passes the check;
  // therefore the message asks the user to remove it.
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
