/*
 * Loads the per-day traffic history from its JSON file, keeps it within limits on days, names and
 * bytes, and writes it back. Loading rebuilds each day through the capped maps, prunes old days
 * and saves the result. A save copies the state under the data lock, serialises the days and
 * writes the file without it, then takes the lock again to record the outcome, while the persist
 * lock keeps saves from overlapping. The revision counter tells whether the data changed
 * meanwhile. A standing warning, set for an oversized file, blocks writes so that the file is
 * preserved.
 */
#include "stats/traffic_stats_store.h"

#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kOversizedWarning{
    "Traffic stats history exceeded 64 MiB; recording paused and original file preserved. "
    "Back up and clear local stats",
    "统计历史文件超过 64 MiB，已暂停记录并保留原文件；请备份后清除本地统计"};
constexpr text::Bilingual kCapacityError{"Traffic stats file exceeded capacity limit",
                                         "统计文件超过容量上限"};

// Unsigned overflow wraps, which leaves the sum below either operand: the maximum plus 1 gives 0,
// and the result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Rounds towards minus infinity, where plain division would round towards zero: year -1 belongs
  // to era -1. This keeps `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 shifts the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Undoes days_from_civil step by step. Day 0 becomes 719468, which is era 4 and doe 135080, then
// yoe 369, doy 306 and mp 10, hence 1 January; the month is at most 2, so the year 1969 moves up
// to 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year is not
  // counted into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A day key "YYYY-MM-DD" that names a real date, as its day number.
std::optional<std::int64_t> parse_day_key(std::string_view key) {
  // The fixed width matters beyond parsing: days are compared as text, and text order matches date
  // order only with zero-padded fields.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < lengths[f]; ++i) {
      const char c = key[starts[f] + i];
      if (c < '0' || c > '9') return std::nullopt;
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = fields[0];
  const int month = fields[1];
  const int day = fields[2];
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // "2024-02-29" passes, "2023-02-29" does not.
  const unsigned last = kMonthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (static_cast<unsigned>(day) > last) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

std::optional<std::string> format_day(std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  // Other years would not fit the four digits that parse_day_key and the text comparison of keys
  // expect.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(date.year),
                date.month, date.day);
  return std::string(text);
}

// ---- reading the file ----

bool read_u64(const json::Value& value, std::uint64_t& out) {
  if (value.kind != json::ValueKind::Number || value.number_kind != json::NumberKind::Unsigned)
    return false;
  out = value.unsigned_number;
  return true;
}

bool read_bool(const json::Value& value, bool& out) {
  if (value.kind != json::ValueKind::Bool) return false;
  out = value.boolean;
  return true;
}

// The members of a record object under `names`, each at most once; unknown keys skipped.
template <std::size_t N>
bool record_members(const json::Value& object, const char* const (&names)[N],
                    const json::Value* (&found)[N]) {
  // A slot still null afterwards means the name is missing; each caller decides whether that is an
  // error.
  for (auto& slot : found) slot = nullptr;
  for (const json::Member& member : object.members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != names[i]) continue;
      // A repeated field fails the whole record. It can be noticed here because parse_stats_file
      // asks the reader to keep duplicate keys.
      if (found[i] != nullptr) return false;
      found[i] = &member.value;
    }
  }
  return true;
}

bool read_pair(const json::Value& value, TrafficPair& out) {
  if (!value.is_array() || value.items.size() != 2) return false;
  return read_u64(value.items[0], out.up) && read_u64(value.items[1], out.down);
}

// Accepts `[up, down]` as well as `{"up":…,"down":…}`, the form basis_text writes. The object form
// needs both members.
bool read_basis_entry(const json::Value& value, ConnBasis& out) {
  if (value.is_array()) return read_pair(value, out);
  if (!value.is_object()) return false;
  static constexpr const char* kNames[] = {"up", "down"};
  const json::Value* found[2];
  if (!record_members(value, kNames, found) || !found[0] || !found[1]) return false;
  return read_u64(*found[0], out.up) && read_u64(*found[1], out.down);
}

// A name map keeps the last value of a repeated name (in document order, as the load rebuild
// needs).
bool read_name_map(const json::Value& value,
                   std::vector<std::pair<std::string, TrafficPair>>& out) {
  if (!value.is_object()) return false;
  out.reserve(value.members.size());
  for (const json::Member& member : value.members) {
    TrafficPair pair;
    if (!read_pair(member.value, pair)) return false;
    out.emplace_back(member.key, pair);
  }
  return true;
}

// Later entries overwrite earlier ones, so of a name listed as [1, 2] and then as [5, 6] the pair
// [5, 6] remains.
bool fill_name_map(const json::Value& value, TrafficNameMap& out) {
  std::vector<std::pair<std::string, TrafficPair>> entries;
  if (!read_name_map(value, entries)) return false;
  out.reserve(entries.size());
  for (auto& [name, pair] : entries) out.insert_or_assign(std::move(name), pair);
  return true;
}

// A day is either the array `[domains, nodes]` or an object with both members. One malformed pair
// in it fails the day, and through read_days the whole file.
bool read_day(const json::Value& value, DayBuckets& out) {
  const json::Value* domains = nullptr;
  const json::Value* nodes = nullptr;
  if (value.is_array()) {
    if (value.items.size() != 2) return false;
    domains = &value.items[0];
    nodes = &value.items[1];
  } else if (value.is_object()) {
    static constexpr const char* kNames[] = {"domains", "nodes"};
    const json::Value* found[2];
    if (!record_members(value, kNames, found) || !found[0] || !found[1]) return false;
    domains = found[0];
    nodes = found[1];
  } else {
    return false;
  }
  return fill_name_map(*domains, out.domains) && fill_name_map(*nodes, out.nodes);
}

bool read_basis(const json::Value& value, StatsBasis& out) {
  if (!value.is_object()) return false;
  for (const json::Member& member : value.members) {
    ConnBasis entry;
    if (!read_basis_entry(member.value, entry)) return false;
    out.insert_or_assign(member.key, entry);
  }
  return true;
}

// Keys are taken as they are; load_traffic_stats later prunes those that are no real dates.
bool read_days(const json::Value& value, StatsDays& out) {
  if (!value.is_object()) return false;
  for (const json::Member& member : value.members) {
    DayBuckets day;
    if (!read_day(member.value, day)) return false;
    out.insert_or_assign(member.key, std::move(day));
  }
  return true;
}

// ---- writing the file ----

void write_name_map(json::JsonWriter& writer, const TrafficNameMap& map) {
  writer.begin_object();
  for (const auto& [name, pair] : map) {
    writer.key(name);
    writer.begin_array();
    writer.unsigned_integer(pair.up);
    writer.unsigned_integer(pair.down);
    writer.end_array();
  }
  writer.end_object();
}

// `"key":{"domains":{…},"nodes":{…}}` of one day.
std::string day_fragment(const std::string& key, const DayBuckets& day) {
  // The day is written as a complete object so that the writer takes care of quoting the key; the
  // outer braces are cut off at the end, which lets FileParts join days with commas.
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key(key);
  writer.begin_object();
  writer.key("domains");
  write_name_map(writer, day.domains);
  writer.key("nodes");
  write_name_map(writer, day.nodes);
  writer.end_object();
  writer.end_object();
  std::string text = writer.take();
  return text.substr(1, text.size() - 2);  // the member without the braces around it
}

// persist_traffic_stats compares the result with "{}" to see whether there is a basis left to
// drop.
std::string basis_text(const StatsBasis& basis) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  for (const auto& [id, entry] : basis) {
    writer.key(id);
    writer.begin_object();
    writer.key("up");
    writer.unsigned_integer(entry.up);
    writer.key("down");
    writer.unsigned_integer(entry.down);
    writer.end_object();
  }
  writer.end_object();
  return writer.take();
}

// The file text assembled from its parts, so that dropping a day or the basis does not
// re-serialise the rest.
struct FileParts {
  std::string basis;
  std::vector<std::string> days;  // ascending
  bool paused = false;
  bool rebaseline = false;

  // Counts the commas between days too: three days need two.
  std::size_t days_size() const {
    std::size_t size = 0;
    for (const std::string& day : days) size += day.size();
    return size + (days.empty() ? 0 : days.size() - 1);
  }
  // The numbers are the lengths of the fixed pieces in text() and must change with them. With an
  // empty basis, no days and both flags false the sum is 9 + 2 + 9 + 0 + 1 + 10 + 5 + 14 + 5 + 1 =
  // 56.
  std::size_t size_with(std::size_t basis_size, bool paused_flag, bool rebaseline_flag) const {
    // {"basis":B,"days":{D},"paused":P,"rebaseline":R}
    return 9 + basis_size + 9 + days_size() + 1 + 10 + (paused_flag ? 4 : 5) + 14 +
           (rebaseline_flag ? 4 : 5) + 1;
  }
  std::string text() const {
    std::string out;
    out.reserve(size_with(basis.size(), paused, rebaseline));
    out += "{\"basis\":";
    out += basis;
    out += ",\"days\":{";
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (i != 0) out += ',';
      out += days[i];
    }
    out += "},\"paused\":";
    out += paused ? "true" : "false";
    out += ",\"rebaseline\":";
    out += rebaseline ? "true" : "false";
    out += '}';
    return out;
  }
};

// Days keep the map's order, which has to be oldest first for the trimming in
// persist_traffic_stats.
FileParts parts_of(const StatsBasis& basis, const StatsDays& days, bool paused, bool rebaseline) {
  FileParts parts;
  parts.basis = basis_text(basis);
  parts.days.reserve(days.size());
  for (const auto& [key, day] : days) parts.days.push_back(day_fragment(key, day));
  parts.paused = paused;
  parts.rebaseline = rebaseline;
  return parts;
}

StatsHistory empty_history() { return StatsHistory{}; }

}  // namespace

std::string local_day_key(const Clock& clock) {
  // The day is taken in the local time zone, so a new bucket starts at local midnight rather than
  // at midnight UTC.
  const auto seconds = static_cast<std::time_t>(clock.unix_millis() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Goes through day numbers, so month ends and leap years come out right: "2024-03-01" minus 1 is
// "2024-02-29". A key that is no real date gives none.
std::optional<std::string> day_key_minus(std::string_view day, int back) {
  const auto number = parse_day_key(day);
  if (!number) return std::nullopt;
  return format_day(*number - back);
}

bool prune_stats_days(StatsDays& days, const std::string& today, bool check_dates) {
  // The window includes today, hence the minus one: seven days ending on 2024-03-10 start at
  // 2024-03-04. If `today` cannot be parsed the cutoff is empty and no day counts as too old.
  const std::string cutoff = day_key_minus(today, kStatsWindowDays - 1).value_or("");
  bool removed = false;
  for (auto it = days.begin(); it != days.end();) {
    // Days after today go as well, for instance those recorded before the clock was set back.
    const bool outside = it->first < cutoff || it->first > today;
    // Comparing text alone would let "2024-02-31" through, so keys read from a file are also
    // checked as dates.
    if (outside || (check_dates && !parse_day_key(it->first))) {
      it = days.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

void add_to_capped_map(TrafficNameMap& map, std::string_view name, TrafficPair pair) {
  // An overlong name is counted under the shared key instead of being cut short, so its bytes
  // still enter the day's total.
  if (name.size() > kMaxNameBytes) name = kOtherKey;
  auto target = map.find(std::string(name));
  if (target == map.end()) {
    // A full map still lets known names grow; new ones are gathered under the shared key. That key
    // may itself be added here, so the map can hold one entry more than kMaxNamedKeys.
    if (map.size() >= kMaxNamedKeys) {
      target = map.try_emplace(kOtherKey).first;
    } else {
      target = map.try_emplace(std::string(name)).first;
    }
  }
  target->second.up = saturating_add(target->second.up, pair.up);
  target->second.down = saturating_add(target->second.down, pair.down);
}

// Applies no size limit; the trimming to kStatsWriteLimit happens in persist_traffic_stats.
std::string serialize_stats_file(const StatsFile& file) {
  return parts_of(file.basis, file.days, file.paused, file.rebaseline).text();
}

std::optional<StatsFile> parse_stats_file(std::string_view text) {
  json::ReadOptions options;
  // Without this, record_members could not see a field that occurs twice.
  options.keep_duplicate_keys = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  const json::Value& root = *parsed;
  const json::Value* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  // The array form lists the fields by position: basis, days, paused, rebaseline. The last two may
  // be left off.
  if (root.is_array()) {
    if (root.items.size() < 2 || root.items.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < root.items.size(); ++i) fields[i] = &root.items[i];
  } else if (root.is_object()) {
    static constexpr const char* kNames[] = {"basis", "days", "paused", "rebaseline"};
    if (!record_members(root, kNames, fields)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The days are the one required field; the others keep their defaults when absent.
  if (fields[1] == nullptr) return std::nullopt;
  StatsFile file;
  if (fields[0] != nullptr && !read_basis(*fields[0], file.basis)) return std::nullopt;
  if (!read_days(*fields[1], file.days)) return std::nullopt;
  if (fields[2] != nullptr && !read_bool(*fields[2], file.paused)) return std::nullopt;
  if (fields[3] != nullptr && !read_bool(*fields[3], file.rebaseline)) return std::nullopt;
  return file;
}

namespace {

// At most the read limit plus one byte of the file; none when it cannot be read.
enum class ReadOutcome { Read, Oversized, Unusable };

ReadOutcome read_bounded(const std::filesystem::path& path, std::string& out) {
  const auto kind = platform::examine_path_following(path);
  if (!kind || *kind != platform::PathKind::RegularFile) return ReadOutcome::Unusable;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return ReadOutcome::Unusable;
  if (size > kStatsReadLimit) return ReadOutcome::Oversized;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return ReadOutcome::Unusable;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  // One byte more than the size lets the end of the file show without growing the buffer: for 100
  // bytes the first read fills 100 of 101, and the next one returns 0.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t total = 0;
  // The file may have grown since its size was taken, so the limit is enforced again here. Reading
  // one byte past it is enough to tell an oversized file from one exactly at the limit.
  while (total < kStatsReadLimit + 1) {
    if (total == out.size()) out.resize(std::min<std::size_t>(out.size() * 2, kStatsReadLimit + 1));
    const std::size_t got = std::fread(out.data() + total, 1, out.size() - total, file);
    if (got == 0) break;
    total += got;
  }
  if (std::ferror(file)) return ReadOutcome::Unusable;
  out.resize(total);
  return total > kStatsReadLimit ? ReadOutcome::Oversized : ReadOutcome::Read;
}

}  // namespace

std::shared_ptr<TrafficStatsStore> load_traffic_stats(const std::filesystem::path& data_dir,
                                                      const Clock& clock) {
  const std::filesystem::path path = data_dir / "traffic-stats.json";
  std::string bytes;
  const ReadOutcome outcome = read_bounded(path, bytes);
  if (outcome == ReadOutcome::Oversized) {
    StatsHistory history;
    // With recording paused and the warning set, the file on disk stays as it is.
    history.paused = true;
    history.rebaseline = true;
    auto store = std::make_shared<TrafficStatsStore>(path, std::move(history),
                                                     text::pick(kOversizedWarning), clock);
    flush_traffic_stats(*store, true);  // writes nothing while the warning stands
    return store;
  }
  std::optional<StatsFile> file;
  if (outcome == ReadOutcome::Read) file = parse_stats_file(bytes);
  // A file that is missing, unreadable or malformed leads to an empty history without a warning.
  if (!file) {
    return std::make_shared<TrafficStatsStore>(path, empty_history(), std::nullopt, clock);
  }

  StatsHistory history;
  history.basis = std::move(file->basis);
  // The recorder skips ids of this length too, so such entries could not be used.
  std::erase_if(history.basis,
                [](const auto& entry) { return entry.first.size() > kMaxConnIdBytes; });
  if (history.basis.size() > kMaxLoadedBasis) history.basis.clear();
  // The rebuild brings a file written with more names, or longer ones, back within the cap.
  for (auto& [key, day] : file->days) {
    DayBuckets rebuilt;
    for (const auto& [name, pair] : day.domains) add_to_capped_map(rebuilt.domains, name, pair);
    for (const auto& [name, pair] : day.nodes) add_to_capped_map(rebuilt.nodes, name, pair);
    history.days.emplace(key, std::move(rebuilt));
  }
  // Set before pruning, so a file whose days are all dropped next is still rewritten without them.
  history.dirty = !history.days.empty();
  prune_stats_days(history.days, local_day_key(clock), true);
  history.paused = file->paused;
  // Counters went on growing while recording was paused; a fresh basis keeps that growth out of
  // the totals once it resumes.
  history.rebaseline = file->rebaseline || file->paused;
  auto store = std::make_shared<TrafficStatsStore>(path, std::move(history), std::nullopt, clock);
  // Forced, so the pruned and capped history reaches the disk at once.
  flush_traffic_stats(*store, true);
  return store;
}

std::optional<std::string> current_stats_warning(TrafficStatsStore& store) {
  return *store.warning.lock();
}

// Expects the caller to hold the persist lock, as flush_traffic_stats does, and the data lock to
// be free. An error leaves the data dirty, so a later flush tries again.
Result<void, std::string> persist_traffic_stats(TrafficStatsStore& store, bool force,
                                                const std::string& today) {
  FileParts parts;
  std::uint64_t revision = 0;
  StatsDays snapshot_days;
  {
    auto data = store.data.lock();
    if (!data->dirty) return {};
    // The data stays dirty when the interval has not passed, so the changes wait for a later
    // flush. Without an earlier save the write happens at once.
    if (!force && data->last_save &&
        store.clock.monotonic() - *data->last_save < kStatsWriteInterval) {
      return {};
    }
    // Done before the copy and the revision are taken, under the same lock, so memory and snapshot
    // agree on the days.
    prune_stats_days(data->days, today, false);
    snapshot_days = data->days;
    revision = data->revision;
    parts.basis = basis_text(data->basis);
    parts.paused = data->paused;
    parts.rebaseline = data->rebaseline;
  }
  parts.days.reserve(snapshot_days.size());
  for (const auto& [key, day] : snapshot_days) parts.days.push_back(day_fragment(key, day));

  // The oldest days go first while the days alone are too large; the newest one stays.
  constexpr std::size_t kEmptyBasis = 2;  // "{}"
  // Measured with the smallest possible basis: while even that does not fit, dropping the real
  // basis would not help, so a day has to go.
  while (parts.days.size() > 1 && parts.size_with(kEmptyBasis, false, false) > kStatsWriteLimit) {
    parts.days.erase(parts.days.begin());
  }
  // Each round removes a day, empties the basis or gives up with an error, so the loop ends. Older
  // days are given up before the basis is.
  while (parts.size_with(parts.basis.size(), parts.paused, parts.rebaseline) > kStatsWriteLimit) {
    if (parts.days.size() >= 2) {
      parts.days.erase(parts.days.begin());
    } else if (parts.basis != "{}") {
      parts.basis = "{}";
      // Without a basis, a reader of this file would count every open connection from zero; the
      // flag makes it take the next snapshot as its basis instead.
      parts.rebaseline = true;
    } else {
      return unexpected(text::pick(kCapacityError));
    }
  }
  while (snapshot_days.size() > parts.days.size()) snapshot_days.erase(snapshot_days.begin());

  // The data lock is not held during the write, so the recorder can go on applying messages
  // meanwhile.
  if (auto written = platform::write_file_atomic(store.path, parts.text()); !written) {
    return unexpected(written.error().to_string());
  }
  auto data = store.data.lock();
  // An unchanged revision means the snapshot is still current: memory takes over the trimmed days
  // and is clean. Otherwise the newer data stays in place and remains dirty for the next save.
  if (data->revision == revision) {
    data->days = std::move(snapshot_days);
    data->dirty = false;
  }
  // Set even when newer data is waiting, so that unforced writes keep their distance.
  data->last_save = store.clock.monotonic();
  return {};
}

void flush_traffic_stats(TrafficStatsStore& store, bool force) {
  const std::string today = local_day_key(store.clock);
  // Held across the check and the whole save, so two threads cannot write the file at once or
  // finish out of order.
  const std::lock_guard persist(store.persist_lock);
  if (current_stats_warning(store)) return;
  (void)persist_traffic_stats(store, force, today);
}

}  // namespace korvalen::desktop
