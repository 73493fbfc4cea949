/*
 * Saves the replaced proxy settings in a journal file and gives them back from it.
 * restore_system_proxy_from_journal has three ways to go: an unreadable file is an error, a
 * missing file means switching off only the proxy on the enabled port, and a parsed journal goes
 * to give_back. The settings come first, then the removal of the file, then the clearing of the
 * enabled port, so a failed step leaves what a retry needs. These steps run under the operation
 * lock, which restore_system_proxy_locked takes for callers that do not hold it.
 */
#include "sysproxy/recovery_journal.h"

#include <cstdio>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kOwnHost = "127.0.0.1";
constexpr const char* kUnreadableSuffix = ".unreadable";
// Field 0 is the port; parse_journal_bytes treats the other index as the snapshot, so the order
// matters.
constexpr json::FieldSpec kJournalFields[] = {{"port", true}, {"snapshot", true}};
constexpr json::StructShape kJournalShape{"Journal", kJournalFields};

bool file_exists(const std::filesystem::path& path) {
  auto kind = platform::examine_path(path);
  // Only NotFound counts as absent. A path that cannot be examined for another reason, such as
  // denied access, counts as present, so the restore does not carry on as if there were no
  // journal.
  return kind || kind.error().kind() != platform::IoErrorKind::NotFound;
}

bool points_here(const std::optional<ProxyEndpoint>& endpoint, std::uint16_t port) {
  // Compares the host as text, so "localhost" does not match although it usually names the same
  // machine.
  return endpoint && endpoint->host == kOwnHost && endpoint->port == port;
}

// Services still showing our proxy on `port` go direct; the others are left alone.
ProxyResult switch_off_own_proxy(platform::ProxySettings& settings, std::uint16_t port) {
  const std::vector<std::string> names = KV_TRY(proxy_service_names(settings));
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    auto current = read_windows_proxy_snapshot(settings, name);
    // A service whose settings cannot be read is passed over like one showing another proxy; only
    // a failed switch-off is reported.
    if (!current || !is_own_proxy_snapshot(*current, port)) continue;
    if (auto done = disable_windows_proxy(settings, name); !done) {
      failures.push_back(name + ": " + done.error());
    }
  }
  if (failures.empty()) return {};
  return unexpected(text::format({"Failed to restore system proxy: {}", "还原系统代理失败：{}"},
                                 {join_failures(failures, "; ")}));
}

// A journal whose bytes were read but are not a journal never becomes readable: it is moved aside
// (over one moved there before), so that the next give-back and the next start find no journal
// and go by the enabled port alone. A file that could not be read at all stays for a retry.
void set_aside_unreadable(const std::filesystem::path& path) {
  // parse_journal returns none both for a failed read and for bad content, so the file is read
  // again to tell the two apart.
  if (!platform::read_file(path)) return;
  std::filesystem::path aside = path;
  aside += kUnreadableSuffix;
  // A failed move is only logged, because the caller returns an error either way.
  if (auto moved = platform::rename_replacing(path, aside); !moved) {
    std::fprintf(stderr, "could not set the unreadable proxy recovery journal aside: %s\n",
                 moved.error().to_string().c_str());
  }
}

ProxyResult give_back(SysProxyManager& manager, const Journal& journal) {
  platform::ProxySettings& settings = *manager.settings;
  const std::optional<std::uint16_t> enabled = manager.current_port();
  if (!journal.snapshot.empty()) {
    // The port in the journal wins over the enabled one: with 7890 in the journal and 7891
    // enabled, ownership is tested against 7890. A journal port of 0 means that none was recorded,
    // and the enabled one is used.
    const std::uint16_t port = journal.port != 0 ? journal.port : enabled.value_or(0);
    for (const auto& [name, saved] : journal.snapshot) {
      const ServiceSnapshot current = KV_TRY(read_windows_proxy_snapshot(settings, name));
      // On a retry this also skips services already given back, provided their saved settings were
      // not this same proxy.
      if (!is_own_proxy_snapshot(current, port)) continue;
      // Stops at the first failure, unlike restore_proxy_snapshots. The caller then keeps the
      // journal, so the remaining services can still be restored later.
      KV_TRY_VOID(restore_service_snapshot(settings, name, saved));
    }
    return {};
  }
  // An empty snapshot holds no settings to write back, so going direct is all that can be done.
  const std::optional<std::uint16_t> port =
      journal.port != 0 ? std::optional<std::uint16_t>(journal.port) : enabled;
  if (port) return switch_off_own_proxy(settings, *port);
  // Neither the journal nor the manager knows a port, so ownership cannot be tested and every
  // listed service goes direct.
  const std::vector<std::string> names = KV_TRY(proxy_service_names(settings));
  if (auto done = disable_proxy_for_services(settings, names); !done) {
    return unexpected(text::format({"Failed to restore system proxy: {}", "还原系统代理失败：{}"},
                                   {done.error()}));
  }
  return {};
}

}  // namespace

std::string serialize_journal(const Journal& journal) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("port");
  writer.unsigned_integer(journal.port);
  writer.key("snapshot");
  write_snapshot_map(writer, journal.snapshot);
  writer.end_object();
  return writer.take();
}

ProxyResult write_proxy_journal(SysProxyManager& manager, std::uint16_t port,
                                const SnapshotMap& map) {
  const std::filesystem::path& path = manager.journal_path;
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    if (auto made = platform::ensure_dir(path.parent_path()); !made) {
      return unexpected(text::format(
          {"Failed to create proxy recovery directory: {}", "创建代理恢复目录失败: {}"},
          {made.error().to_string()}));
    }
  }
  const std::string bytes = serialize_journal({port, map});
  if (auto written = platform::write_file_atomic(path, bytes); !written) {
    return unexpected(
        text::format({"Failed to write proxy recovery journal: {}", "写入代理恢复日志失败: {}"},
                     {written.error().to_string()}));
  }
  return {};
}

Result<Journal, json::JsonError> parse_journal_bytes(std::string_view bytes) {
  json::ReadOptions options;
  // Repeated keys must survive parsing, or the readers could not see and refuse them.
  options.keep_duplicate_keys = true;
  json::Value value = KV_TRY(json::parse(bytes, options));
  Journal journal;
  KV_TRY_VOID(
      json::read_struct(value, kJournalShape, json::Source::Text,
                        [&](std::size_t field, json::Value& v) -> Result<void, json::JsonError> {
                          if (field == 0) return json::read_into(v, journal.port);
                          journal.snapshot = KV_TRY(read_snapshot_map(v));
                          return {};
                        }));
  return journal;
}

// Drops the reason for a failure; restore_system_proxy_from_journal calls file_exists to tell a
// missing file from an unreadable one.
std::optional<Journal> parse_journal(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto journal = parse_journal_bytes(*bytes);
  if (!journal) return std::nullopt;
  return std::move(journal).value();
}

bool is_own_proxy_snapshot(const ServiceSnapshot& snapshot, std::uint16_t port) {
  // All three must match. If http and https show the port but socks is absent, the service counts
  // as changed by someone else and is left alone.
  if (!points_here(snapshot.web, port) || !points_here(snapshot.secure, port) ||
      !points_here(snapshot.socks, port)) {
    return false;
  }
  // With no full configuration in the snapshot, the endpoints alone decide.
  if (!snapshot.windows) return true;
  const WindowsProxyConfig& config = *snapshot.windows;
  // A stored automatic configuration URL is enough to disown the service, even when its flag is
  // off.
  return config.pac_url.empty() &&
         !(config.flags & (platform::kProxyFlagAutoUrl | platform::kProxyFlagAutoDetect));
}

ProxyResult restore_system_proxy_from_journal(SysProxyManager& manager, bool keep_journal) {
  const std::optional<Journal> journal = parse_journal(manager.journal_path);
  const bool exists = file_exists(manager.journal_path);
  // Remains an error even when the file was moved aside. The enabled port stays set, and the next
  // call needs it to find the services to switch off.
  if (!journal && exists) {
    set_aside_unreadable(manager.journal_path);
    return unexpected(
        text::pick({"System proxy recovery journal could not be read; existing proxy settings "
                    "left intact",
                    "系统代理恢复日志无法读取，未覆盖现有代理设置"}));
  }
  if (!journal) {
    const std::optional<std::uint16_t> enabled = manager.current_port();
    // With no journal and no enabled port there is nothing to give back, so the settings are not
    // touched.
    if (!enabled) return {};
    KV_TRY_VOID(switch_off_own_proxy(*manager.settings, *enabled));
  } else {
    KV_TRY_VOID(give_back(manager, *journal));
    if (!keep_journal) {
      // A file that is already gone is the wanted result, so NotFound is not a failure.
      if (auto removed = platform::remove_file(manager.journal_path);
          !removed && removed.error().kind() != platform::IoErrorKind::NotFound) {
        return unexpected(text::format({"Failed to clean up system proxy recovery journal: {}",
                                        "清理系统代理恢复日志失败：{}"},
                                       {removed.error().to_string()}));
      }
    }
  }
  manager.set_enabled_port(std::nullopt);
  return {};
}

ProxyResult restore_system_proxy_locked(SysProxyManager& manager) {
  // Held by name so that the lock lasts until the restore has returned.
  auto operation = manager.operation_lock.lock();
  return restore_system_proxy_from_journal(manager);
}

}  // namespace korvalen::desktop
