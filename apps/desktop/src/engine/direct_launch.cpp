/*
 * Gets a proxy engine running as a child process and fetches the data files it reads first. A
 * start goes through prepare_geo_data, which may download for minutes without holding the
 * manager's state lock, then launch_locked, which checks the record again under that lock, writes
 * the configuration, spawns the engine and records it, and last a probe thread that takes over
 * with copies of what it needs. Downloads share one path: each address is tried in turn, and a
 * body reaches its destination only after being written beside it, checked and renamed. The
 * download steps, the launch decision and the engine's own output all go to the same log file.
 */
#include "engine/direct_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "engine/engine_threads.h"
#include "engine/manager_descriptor.h"
#include "engine/readiness_probe.h"
#include "engine/start_failure.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

// The hexadecimal escape \xEF ends at 'M' because that is no hexadecimal digit. Text starting with
// a letter from A to F would be swallowed by the escape, and the literal would have to be split.
constexpr std::string_view kMaxMindMarker = "\xAB\xCD\xEFMaxMind.com";
constexpr std::uint64_t kMarkerWindow = 65'536;
// Bounds memory as well as disk: http_get hands the whole body over in memory before it is written
// to a file.
constexpr std::size_t kMaxGeoBytes = 64 * 1024 * 1024;
// Applies to one address. download_geo_file sets no overall deadline, so three addresses that all
// hang can hold up one file for 270 seconds.
constexpr auto kDownloadTimeout = std::chrono::seconds(90);

class PublicGeoDataSource final : public GeoDataSource {
 public:
  std::vector<std::string> addresses(std::string_view file_name) const override {
    const std::string name(file_name);
    const std::string release =
        "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/" + name;
    // The order is the order of the tries. The proxy takes the whole release address as its path,
    // which is why that address is built first and used twice.
    return {"https://ghfast.top/" + release,
            "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/" + name, release};
  }
};

// Replaces the extension instead of adding one: "geoip.metadb" gives "geoip.part" in the same
// directory, so the later rename stays within one file system. Destinations that differ only in
// their extension share a .part file, which is one more reason for install_lock.
fs::path part_path(const fs::path& destination) {
  fs::path part = destination;
  part.replace_extension("part");
  return part;
}

// Writes the body to a fresh `.part` file and forces it to disk.
Result<void, std::string> write_part_file(const fs::path& part, std::string_view body,
                                          bool& created) {
  auto file = platform::open_regular_file(part, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return unexpected(file.error().to_string());
  // Tells the caller that the path was opened for writing, so that after a later failure it
  // removes only a file this call made or emptied.
  created = true;
  if (auto written = platform::write_all(file->get(), body); !written) {
    return unexpected(written.error().to_string());
  }
  // The data must be on disk before the rename. Otherwise a power loss could leave the
  // destination's name on a file whose contents were never written.
  if (::fsync(file->get()) != 0) return unexpected(IoError::from_errno(errno).to_string());
  return {};
}

// Replaces the destination with the downloaded file. A refused rename is a permission of the
// runtime directory on Linux (a file held open by another process can still be replaced):
// nothing is killed, the error is reported as it is.
Result<void, std::string> install_part_file(const fs::path& part, const fs::path& destination) {
  auto renamed = platform::rename_replacing(part, destination);
  if (!renamed) {
    return unexpected("cannot replace " + destination.string() + ": " +
                      renamed.error().to_string());
  }
  return {};
}

struct InstallFailure {
  std::string text;
  bool fatal;  // no other source can mend it: the file cannot be made or installed
};

// One download installed at a time in this process: the refresh after a start and a later
// start's own download may fetch the same set, and a .part file shared by two writers is
// neither's.
std::mutex& install_lock() {
  static std::mutex lock;
  return lock;
}

// Writes the body to the .part file beside the destination, checks it there and renames it over
// the destination; the .part file never outlives a failure.
Result<void, InstallFailure> install_checked_body(const fs::path& part, const fs::path& destination,
                                                  std::string_view body,
                                                  const DownloadCheck& accepts) {
  // Held over the write, the check and the rename. `accepts` therefore runs under a mutex that is
  // not recursive, and a check that installed a download itself would deadlock.
  const std::lock_guard lock(install_lock());
  bool created = false;
  if (auto written = write_part_file(part, body, created); !written) {
    if (created) (void)platform::remove_file(part);
    // Fatal exactly when the file could not be opened: the next address would use the same path
    // and fail the same way. A write that fails after the opening is not fatal, and the next
    // address is tried.
    return unexpected(InstallFailure{written.error(), !created});
  }
  if (auto accepted = accepts(part); !accepted) {
    (void)platform::remove_file(part);
    // A bad body says nothing about the other mirrors, so this failure is not fatal. An empty
    // reason, as download_geo_file gives, leaves the brackets out of the text.
    const std::string& reason = accepted.error();
    return unexpected(InstallFailure{
        "downloaded file failed sanity check" + (reason.empty() ? "" : " (" + reason + ")"),
        false});
  }
  if (auto installed = install_part_file(part, destination); !installed) {
    return unexpected(InstallFailure{installed.error(), true});
  }
  return {};
}

// For the log line only: a size that cannot be read shows as 0 and does not turn an installed file
// into a failure.
std::string file_size_text(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return std::to_string(error ? 0 : size);
}

// Compares the whole file name, so a binary renamed to "sing-box-beta" is treated as the other
// engine. Both the geo data step and the argument list ask here, which keeps the two in agreement.
bool is_singbox_binary(const fs::path& binary) {
  return binary.filename().string() ==
         std::string("sing-box") + std::string(platform::kExecutableSuffix);
}

}  // namespace

// Goes through kGeoDataFiles in order, leaves valid files alone and ends at the first required
// file it cannot get. It blocks for as long as the downloads take.
bool prepare_geo_data(const std::shared_ptr<EngineManager>& manager) {
  if (!manager->settings().fetch_geo_data) return true;
  // sing-box reads none of these files (its geo rules are rule sets of its own): a start of it
  // must not wait for, or fail on, a download it never uses.
  if (is_singbox_binary(manager->binary_path)) return true;
  // A failure is reported on the child the manager holds now (a respawn's exited one).
  std::optional<std::uint32_t> current_child;
  {
    // The lock lasts only for this block. Holding it during the downloads would keep everyone else
    // who needs the state waiting, a stop among them.
    auto record = manager->state.lock();
    if (record->child) current_child = static_cast<std::uint32_t>(record->child->pid());
  }
  const std::shared_ptr<DownloadAbort> abort = manager->settings().download_abort;
  // Noted before the first download, so that a failure can be told apart from a stop that began in
  // the meantime.
  const std::uint64_t noted = abort ? abort->stops_begun() : 0;
  for (const GeoDataFile& file : kGeoDataFiles) {
    const fs::path destination = manager->runtime_dir / file.name;
    std::error_code error;
    if (fs::exists(destination, error) &&
        geo_file_is_valid(file.name, destination, file.minimum_size)) {
      continue;
    }
    auto downloaded = download_geo_file(*manager, file);
    if (downloaded) continue;
    // A stop ended the download: the stop sets the state, nothing is reported here.
    if (abort && abort->ends(noted)) return false;
    // geoip.metadb is required, so its failure ends the start. For geosite.dat the copy that
    // failed the check is removed, one line is logged and the start goes on without it.
    if (file.required) {
      const std::string detail = text::format(
          {"{}: {}. If downloads keep failing, temporarily use a mobile hotspot for the initial "
           "download or copy this file from another device into the runtime directory",
           "{}: {}。若多次失败：可临时用手机热点完成首次下载，或从其他可用设备复制该文件到 runtime "
           "目录"},
          {file.name, downloaded.error()});
      report_start_failure(
          *manager, current_child,
          text::format({"Failed to prepare GeoIP database: {}", "GeoIP 数据库准备失败：{}"},
                       {detail}));
      return false;
    }
    (void)platform::remove_file(destination);
    append_core_log_line(
        manager->runtime_dir,
        text::format_text("{} download failed (non-fatal): {}", {file.name, downloaded.error()}));
  }
  return true;
}

namespace {

// What the steps after the lock need, copied while it was held: the probe works with the port,
// secret and listeners of this launch even if the record changes later.
struct LaunchedCore {
  std::uint32_t pid;
  std::uint16_t port;
  std::string secret;
  CoreListeners listeners;
};

// Steps under state_lock: the checks, config.yaml, the child and the descriptor. None when the
// launch gave up silently; an error text when it failed.
Result<std::optional<LaunchedCore>, std::string> launch_locked(EngineManager& manager, bool respawn,
                                                               std::uint32_t replaced_pid) {
  // Held until the function returns, across the file writes and the spawn, so no other holder of
  // the lock sees a core that is running but not yet recorded.
  auto record = manager.state.lock();
  // Asked here, after the geo data step, because a download may have taken minutes and a stop can
  // have come in during that time.
  if (record->stop_requested || record->auto_restart_suppressed || record->detached) {
    return std::optional<LaunchedCore>();
  }
  if (respawn && record->exit_under_way) {
    log_core_decision(manager.runtime_dir, "respawn held: the program is ending");
    return std::optional<LaunchedCore>();
  }
  // A fresh start finding a child would put a second core beside it, so it gives up silently.
  if (!respawn && record->child) return std::optional<LaunchedCore>();
  // A respawn may replace only the child whose exit caused it. With replaced_pid 100 and a
  // recorded child 120, another launch came first and this one has nothing to do.
  if (respawn &&
      (!record->child || static_cast<std::uint32_t>(record->child->pid()) != replaced_pid)) {
    return std::optional<LaunchedCore>();
  }
  if (!record->controller_secret) return unexpected(std::string("controller state missing"));
  // The pid is 0 until the spawn below has succeeded.
  LaunchedCore launched{0, record->controller_port, *record->controller_secret, record->listeners};

  const fs::path config_path = manager.runtime_dir / kCoreConfigName;
  {
    // Taken while the state lock is held, so code that needs both locks must take them in this
    // order to avoid a deadlock. It is released before the spawn.
    const auto applied = manager.applied_config.lock();
    if (!*applied) return unexpected(std::string("no config cached for this start chain"));
    if (auto written = platform::write_file_atomic(config_path, **applied); !written) {
      return unexpected("write config: " + written.error().to_string());
    }
  }

  // The rotated copy belongs to an earlier core: the log files hold the current core's output.
  (void)platform::remove_file(manager.runtime_dir / kRotatedCoreStdioLogName);
  auto log = platform::open_regular_file(manager.runtime_dir / kCoreStdioLogName,
                                         O_WRONLY | O_CREAT | O_APPEND);
  if (!log) return unexpected("open core log: " + log.error().to_string());
  // Empties the file in place. In append mode each write goes to the current end, so the core's
  // first line lands at the start of the file. Download lines written by prepare_geo_data for this
  // start go too.
  if (::ftruncate(log->get(), 0) != 0) {
    return unexpected("open core log: " + IoError::from_errno(errno).to_string());
  }
  // Standard error gets a descriptor of its own that shares the open file with standard output.
  // The minimum of 3 keeps the copy off 1 and 2, the numbers the two are mapped to in the child.
  UniqueFd log_copy(::fcntl(log->get(), F_DUPFD_CLOEXEC, 3));
  if (!log_copy.valid())
    return unexpected("clone core log: " + IoError::from_errno(errno).to_string());

  platform::SpawnRequest request;
  request.executable = manager.binary_path;
  request.arguments = engine_arguments(manager.binary_path, manager.runtime_dir, config_path);
  request.environment = core_environment(platform::inherited_environment());
  request.descriptors = {{1, log->get()}, {2, log_copy.get()}};
  auto child = platform::spawn_process(request);
  if (!child) return unexpected("spawn core: " + child.error().to_string());
  launched.pid = static_cast<std::uint32_t>(child->pid());

  // From here the record holds the child itself, so an earlier pid and the detached mark no longer
  // apply.
  record->core_pid.reset();
  record->detached = false;
  record->child.reset();  // the replaced child has exited: this only closes its pidfd
  record->child.emplace(std::move(*child));

  // The core already runs and is recorded, so a failure here is only printed and the launch still
  // counts as a success.
  if (auto written = write_core_descriptor(manager, launched.pid, launched.port, launched.secret,
                                           manager.binary_path);
      !written) {
    std::fprintf(stderr, "could not persist core descriptor: %s\n", written.error().c_str());
  }
  return std::optional<LaunchedCore>(std::move(launched));
}

}  // namespace

std::shared_ptr<const GeoDataSource> public_geo_data_source() {
  static const auto source = std::make_shared<const PublicGeoDataSource>();
  return source;
}

std::string loggable_config_head(std::string_view config, std::string_view secret,
                                 std::size_t count) {
  // A secret or credential that starts inside the head is redacted whole, so the cut comes last.
  constexpr std::size_t kLookAhead = 256;
  // With a count of 40 and a secret of 32 characters this keeps 40 + 32 + 256 = 328 characters,
  // and so copies at most 1312 bytes of the configuration.
  const std::size_t characters = count + secret.size() + kLookAhead;
  // A character is at most four bytes: only the head of a large configuration is copied.
  std::string head = truncate_chars(std::string(config.substr(0, characters * 4)), characters);
  // An empty secret would be found at every position, so it must not reach the loop.
  if (!secret.empty()) {
    constexpr std::string_view kRedacted = "[redacted]";
    // The search goes on behind the inserted text. Starting at the same place again would never
    // end for a secret such as "red", which the replacement itself contains.
    for (std::size_t at = head.find(secret); at != std::string::npos;
         at = head.find(secret, at + kRedacted.size())) {
      head.replace(at, secret.size(), kRedacted);
    }
  }
  return truncate_chars(redact_secrets(head), count);
}

bool geo_file_is_valid(std::string_view name, const std::filesystem::path& path,
                       std::uint64_t minimum_size) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // The error is looked at first, because a failed file_size returns the largest possible value,
  // which would pass the minimum.
  if (error || size < minimum_size) return false;
  // Other files, geosite.dat among them, are judged by their size alone.
  if (!name.ends_with("metadb")) return true;
  auto file = platform::open_regular_file(path, O_RDONLY);
  if (!file) return false;
  // A file of 5,000,000 bytes is read from offset 4,934,464; one no larger than the window is read
  // from its start.
  const std::uint64_t offset = size > kMarkerWindow ? size - kMarkerWindow : 0;
  auto tail = platform::read_at(file->get(), offset, kMarkerWindow);
  return tail && tail->find(kMaxMindMarker) != std::string::npos;
}

// `file` is appended as it is, so it must come without a leading slash. The direct address of the
// branch is the last resort, after the proxy in front of it.
std::vector<std::string> GeoDataSource::rule_set_addresses(std::string_view file) const {
  const std::string path(file);
  const std::string branch = "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/";
  return {std::string(convert::kGeoRuleSetBaseUrl) + path, "https://ghfast.top/" + branch + path,
          branch + path};
}

Result<void, std::string> download_geo_file(const EngineManager& manager, const GeoDataFile& file) {
  std::shared_ptr<const GeoDataSource> source = manager.settings().geo_source;
  if (!source) source = public_geo_data_source();
  const std::shared_ptr<DownloadAbort> abort = manager.settings().download_abort;
  const std::uint64_t noted = abort ? abort->stops_begun() : 0;
  DownloadBounds bounds;
  bounds.per_try = kDownloadTimeout;
  // Captures the shared pointer by value, so the object outlives a change of the manager's
  // settings. Without one the hook stays empty, and download_checked_file skips it.
  if (abort) bounds.abort = [abort, noted] { return abort->ends(noted); };
  auto downloaded = download_checked_file(
      manager.runtime_dir, file.name, source->addresses(file.name), manager.runtime_dir / file.name,
      kMaxGeoBytes,
      [&file](const fs::path& part) -> Result<void, std::string> {
        if (geo_file_is_valid(file.name, part, file.minimum_size)) return {};
        // The empty reason makes the failure read "downloaded file failed sanity check" with
        // nothing added.
        return unexpected(std::string());
      },
      bounds);
  if (!downloaded) return unexpected(downloaded.error().text());
  return {};
}

std::string DownloadFailure::text() const {
  if (end == End::NotInstalled) return last_error;
  return text::format({"All sources failed: {}", "所有源均失败：{}"}, {last_error});
}

// Walks the addresses until one is installed. Failures of a single address only replace last_error
// and move on; an abort, a passed deadline or a fatal installation failure ends the walk at once.
Result<void, DownloadFailure> download_checked_file(const fs::path& log_dir, std::string_view name,
                                                    const std::vector<std::string>& addresses,
                                                    const fs::path& destination,
                                                    std::size_t max_bytes,
                                                    const DownloadCheck& accepts,
                                                    const DownloadBounds& bounds) {
  using End = DownloadFailure::End;
  const fs::path part = part_path(destination);
  std::string last_error = "no source attempted";
  for (const std::string& address : addresses) {
    // Asked between tries too, so that an abort during the check or the installation does not
    // start another request.
    if (bounds.abort && bounds.abort())
      return unexpected(DownloadFailure{End::Aborted, last_error});
    auto allowed = bounds.per_try;
    if (bounds.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *bounds.deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one millisecond counts as no time left. This also
      // keeps a timeout of zero from reaching the request.
      if (left.count() <= 0) {
        // Nothing has failed yet, so the address that was next in line is named. After an earlier
        // failure its reason is kept, as it says more.
        if (last_error == "no source attempted") last_error = address + ": not tried";
        return unexpected(DownloadFailure{End::OutOfTime, last_error});
      }
      // With 90 seconds per try and 30 left until the deadline, this try gets 30.
      allowed = std::min(allowed, left);
    }
    if (bounds.on_try) bounds.on_try(address);
    append_core_log_line(log_dir, text::format_text("Downloading {} from {}", {name, address}));
    platform::HttpRequest request;
    request.url = address;
    request.total_timeout = allowed;
    // The connection may use up the whole allowance; total_timeout still bounds connection and
    // transfer together.
    request.connect_timeout = allowed;
    request.max_body_bytes = max_bytes;
    request.abort = bounds.abort;
    auto response = platform::http_get(request);
    if (!response) {
      const platform::HttpFailure& failure = response.error();
      if (failure.kind == platform::HttpFailureKind::Aborted) {
        // last_error still holds the reason of an earlier address, or the initial text, because an
        // abort is not a fault of this one.
        return unexpected(DownloadFailure{End::Aborted, last_error});
      }
      if (failure.kind == platform::HttpFailureKind::BodyTooLarge) {
        last_error = address + ": downloaded file is too large";
      } else {
        last_error = address + ": " + std::string(platform::http_failure_kind_name(failure.kind)) +
                     ": " + failure.detail;
      }
      continue;
    }
    // An error page must not be taken for the file. Bodies with a lower status go on, and
    // `accepts` decides about them.
    if (response->status >= 400) {
      last_error = address + ": HTTP " + std::to_string(response->status);
      continue;
    }
    auto installed = install_checked_body(part, destination, response->body, accepts);
    if (!installed && installed.error().fatal) {
      return unexpected(DownloadFailure{End::NotInstalled, installed.error().text});
    }
    if (!installed) {
      last_error = address + ": " + installed.error().text;
      continue;
    }
    append_core_log_line(log_dir, text::format_text("Downloaded {} ({} bytes)",
                                                    {name, file_size_text(destination)}));
    return {};
  }
  // The last try may have been cut short by the deadline, which ended the loop without coming back
  // to the check at its top. An empty list gives AllFailed with "no source attempted", unless the
  // deadline has passed.
  const bool out_of_time = bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline;
  return unexpected(DownloadFailure{out_of_time ? End::OutOfTime : End::AllFailed, last_error});
}

// Filters by name and keeps the order of the entries. Only the LC_ names match by prefix; the
// others must match whole, so "PATH=/bin" stays and "PATHEXT=x" goes.
std::vector<std::string> core_environment(const std::vector<std::string>& inherited) {
  constexpr std::string_view kKept[] = {"PATH", "HOME",          "LANG",
                                        "TZ",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::string> kept;
  for (const std::string& entry : inherited) {
    const std::size_t equals = entry.find('=');
    // An entry without '=' has no name to compare and is dropped.
    if (equals == std::string::npos) continue;
    const std::string_view name(entry.data(), equals);
    const bool locale = name.starts_with("LC_");
    if (locale || std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) {
      kept.push_back(entry);
    }
  }
  return kept;
}

std::vector<std::string> engine_arguments(const fs::path& binary, const fs::path& runtime_dir,
                                          const fs::path& config) {
  if (is_singbox_binary(binary)) {
    return {"run", "-D", runtime_dir.string(), "-c", config.string(), "--disable-color"};
  }
  return {"-d", runtime_dir.string(), "-f", config.string()};
}

void append_core_log_line(const std::filesystem::path& directory, std::string_view text) {
  // Opened anew for each line and in append mode, so the line goes behind whatever the core has
  // written through its own descriptors, and the file is made when there is none yet.
  auto file =
      platform::open_regular_file(directory / kCoreStdioLogName, O_WRONLY | O_CREAT | O_APPEND);
  if (!file) return;
  std::string line = "[korvalen] ";
  line += text;
  line += '\n';
  (void)platform::write_all(file->get(), line);
}

// launch_locked answers in three ways: an error becomes the Crashed state, an empty result ends
// the call without a word because another launch or a stop decided the matter, and a core is
// logged and handed to the probe.
void spawn_core_direct(const std::shared_ptr<EngineManager>& manager, bool respawn,
                       std::uint32_t replaced_pid) {
  if (!prepare_geo_data(manager)) return;
  auto launched = launch_locked(*manager, respawn, replaced_pid);
  if (!launched) {
    // The state lock was released when launch_locked returned, so it is not held while the state
    // is set.
    set_core_state(*manager, start_failed_state(launched.error()));
    return;
  }
  if (!*launched) return;
  const LaunchedCore core = std::move(**launched);

  std::string head;
  // Read back from disk, so the log shows what the core was given. An unreadable file leaves the
  // head empty and does not affect the launch.
  if (auto config = platform::read_file(manager->runtime_dir / kCoreConfigName)) {
    head = loggable_config_head(*config, core.secret, 40);
  }
  log_core_decision(manager->runtime_dir, text::format_text("spawned: pid={} bin={} cfg_head={}",
                                                            {std::to_string(core.pid),
                                                             manager->binary_path.string(), head}));
  // Only a respawn announces Starting here; a fresh start leaves the state as it finds it.
  if (respawn) set_core_state(*manager, CoreState{CoreState::Phase::Starting, ""});
  // Both captures are copies: the thread outlives this call, and its share in the manager keeps
  // that alive.
  const bool probing = start_engine_thread("core-probe", [manager, core] {
    probe_core_readiness(manager, core.pid, core.port, core.secret, core.listeners);
  });
  if (!probing) {
    // Without a probe nothing here would follow the core's start further, so the missing thread is
    // reported as a failure of the start.
    report_start_failure(*manager, core.pid,
                         start_failure_text("no thread for the readiness probe"));
  }
}

}  // namespace korvalen::desktop
