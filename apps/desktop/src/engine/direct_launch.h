#pragma once

// Starting the core as a child process: the geo data files the engines read are made sure of
// (downloaded when missing or damaged), config.yaml is written from the manager's cached
// configuration, the engine runs with its output in core-stdio.log, and the child is recorded
// in the manager and in the core descriptor before the readiness probe takes over. The launch
// reports its own failures as the Crashed state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_stdio_log.h"
#include "engine/engine_manager.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

inline constexpr std::string_view kCoreConfigName = "config.yaml";

// Where geo data files are downloaded from: the addresses of one file, tried in order.
class GeoDataSource {
 public:
  virtual ~GeoDataSource() = default;
  virtual std::vector<std::string> addresses(std::string_view file_name) const = 0;
  // The addresses of one of sing-box's geo rule sets, `file` being its place below the mirror
  // the converter names ("geo/geoip/cn.srs"): that mirror first, then the branch it mirrors.
  virtual std::vector<std::string> rule_set_addresses(std::string_view file) const;
};

// The public mirrors of the rule-data release: a download proxy, a CDN mirror of the branch
// that holds the files, and the release asset itself.
std::shared_ptr<const GeoDataSource> public_geo_data_source();

struct GeoDataFile {
  std::string_view name;
  std::uint64_t minimum_size;
  bool required;
};

inline constexpr GeoDataFile kGeoDataFiles[] = {
    {"geoip.metadb", 4'000'000, true},
    {"geosite.dat", 500'000, false},
};

// Whether `path` holds at least `minimum_size` bytes and, for a ".metadb" name, the MaxMind DB
// metadata marker within its last 64 KiB. Never fails: doubt is false.
bool geo_file_is_valid(std::string_view name, const std::filesystem::path& path,
                       std::uint64_t minimum_size);

// The geo data step of every start, direct or through korvalen-service (which stages the files
// beside the configuration for its core): each missing or damaged file downloaded into the
// runtime directory. False when the start must not go on: a required file could not be had, and
// the failure is reported as the Crashed state; or a stop ended the download, and the stop sets
// the state.
bool prepare_geo_data(const std::shared_ptr<EngineManager>& manager);

// Downloads one geo data file into the runtime directory; the error text when every source
// failed or the file could not be installed. A stop of the manager ends the download (the text
// then says so; prepare_geo_data reports nothing for it).
Result<void, std::string> download_geo_file(const EngineManager& manager, const GeoDataFile& file);

// How long a download may take, and what ends it early.
struct DownloadBounds {
  std::chrono::milliseconds per_try{90'000};  // one address: connection, head and body
  // All addresses together; a try gets no more than what is left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> abort;  // checked while a try waits (platform::HttpRequest::abort)
  std::function<void(const std::string& address)> on_try;  // before each try
};

struct DownloadFailure {
  enum class End { AllFailed, OutOfTime, Aborted, NotInstalled };
  End end = End::AllFailed;
  // What went wrong last: "<address>: <reason>", as "All sources failed: {}" fills it in.
  std::string last_error;
  // "All sources failed: <last_error>" in the message language; for NotInstalled the error
  // itself. The texts for the other ends are the caller's to make.
  std::string text() const;
};

// Whether a downloaded file may be kept; the reason otherwise (may be empty).
using DownloadCheck = std::function<Result<void, std::string>(const std::filesystem::path&)>;

// Downloads `name` to `destination` from the first of `addresses` whose body is at most
// `max_bytes` long and passes `accepts`, which is given the body written to a ".part" file beside
// the destination; that file is then renamed over the destination, and removed after a failed
// try, so nothing half-made stays. Each try is a "[korvalen]" line in core-stdio.log of
// `log_dir`. Fails when every address failed, the deadline passed, the abort hook answered true,
// or the file could not be installed.
Result<void, DownloadFailure> download_checked_file(
    const std::filesystem::path& log_dir, std::string_view name,
    const std::vector<std::string>& addresses, const std::filesystem::path& destination,
    std::size_t max_bytes, const DownloadCheck& accepts, const DownloadBounds& bounds);

// Appends "[korvalen] <text>" to core-stdio.log in `directory`; failures are ignored.
void append_core_log_line(const std::filesystem::path& directory, std::string_view text);

// The whole environment a core starts with: the search path, the home directory, the locale,
// the time zone and where the system's certificates are, taken from `inherited` ("NAME=value"
// entries). Nothing else of the desktop's environment reaches the engine: variables such as
// CLASH_CONFIG_STRING, CLASH_OVERRIDE_SECRET or CLICOLOR_FORCE would make it ignore our
// configuration file, our secret or our log format.
std::vector<std::string> core_environment(const std::vector<std::string>& inherited);

// The engine's arguments: "run -D <runtime_dir> -c <config> --disable-color" for sing-box (its
// FATAL line is coloured even into a file otherwise), "-d <runtime_dir> -f <config>" for mihomo.
std::vector<std::string> engine_arguments(const std::filesystem::path& binary,
                                          const std::filesystem::path& runtime_dir,
                                          const std::filesystem::path& config);

// Launches the core directly (respawn off: a fresh start of the start chain; on: the child watch
// replacing the exited child `replaced_pid`). No result: failures become the Crashed state, and
// a successful launch starts the readiness probe.
void spawn_core_direct(const std::shared_ptr<EngineManager>& manager, bool respawn,
                       std::uint32_t replaced_pid);

// The first `count` characters of a configuration for the decision log, with the controller
// secret and whatever looks like a credential redacted first, so that neither reaches the log.
std::string loggable_config_head(std::string_view config, std::string_view secret,
                                 std::size_t count);

}  // namespace korvalen::desktop
