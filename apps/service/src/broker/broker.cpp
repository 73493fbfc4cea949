#include "broker/broker.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "broker/core_config.h"
#include "broker/internal_controller.h"
#include "broker/user_files.h"
#include "controller_proxy/controller_proxy.h"
#include "install/install_check.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/process_inspect.h"
#include "server/line_protocol.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;

constexpr std::size_t kAssetSizeLimit = 64 * 1024 * 1024;
constexpr std::size_t kAssetTotalLimit = 128 * 1024 * 1024;

// The geodata mihomo reads from its home directory, staged under the name it looks for there
// (it matches names without regard to case, then downloads a missing file itself, as root,
// while it reads the rules). Each is taken from the first spelling the configuration's directory
// holds: the desktop writes "geosite.dat".
struct GeodataFile {
  std::string_view staged;
  std::string_view other_spelling;  // empty: none
};
constexpr std::array<GeodataFile, 5> kGeodataFiles = {{{"GeoIP.dat", "geoip.dat"},
                                                       {"GeoSite.dat", "geosite.dat"},
                                                       {"geoip.metadb", ""},
                                                       {"Country.mmdb", "country.mmdb"},
                                                       {"ASN.mmdb", "asn.mmdb"}}};

struct StagedAsset {
  std::string name;
  std::string content;
};

// A file of the user's directory to read and the name it is staged under.
struct AssetSource {
  std::string name;
  std::string staged;
};

// Every name to open below the configuration's directory: the provider files and each
// spelling of each geodata file, sorted, once each.
std::vector<std::string> source_names(const std::vector<std::string>& provider_files) {
  std::vector<std::string> names = provider_files;
  for (const GeodataFile& file : kGeodataFiles) {
    names.emplace_back(file.staged);
    if (!file.other_spelling.empty()) names.emplace_back(file.other_spelling);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Which of the opened names are staged, and as what: every provider file that exists, and for
// each geodata file the first of its spellings that exists.
std::vector<AssetSource> staged_sources(const std::vector<std::string>& names,
                                        const std::vector<std::string>& provider_files,
                                        const UserFiles& files) {
  const auto present = [&](std::string_view name) {
    const auto at = std::lower_bound(names.begin(), names.end(), name);
    return at != names.end() && *at == name && files.siblings[at - names.begin()].has_value();
  };
  std::vector<AssetSource> sources;
  for (const std::string& provider : provider_files) {
    if (present(provider)) sources.push_back({provider, provider});
  }
  for (const GeodataFile& file : kGeodataFiles) {
    for (const std::string_view spelling : {file.staged, file.other_spelling}) {
      if (spelling.empty() || !present(spelling)) continue;
      sources.push_back({std::string(spelling), std::string(file.staged)});
      break;
    }
  }
  return sources;
}

std::vector<fs::path> allowed_directories_of(const BrokerSettings& settings, const Caller& caller) {
  if (!settings.allowed_directories.empty()) return settings.allowed_directories;
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(caller.uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return {};
  }
  return {fs::path(entry.pw_dir)};
}

Result<std::vector<StagedAsset>, std::string> read_assets(const std::vector<std::string>& names,
                                                          const std::vector<AssetSource>& sources,
                                                          UserFiles& files) {
  std::vector<StagedAsset> assets;
  std::size_t total = 0;
  for (const AssetSource& source : sources) {
    const auto at = std::lower_bound(names.begin(), names.end(), source.name) - names.begin();
    std::string content = KV_TRY(read_limited(files.siblings[at]->get(), kAssetSizeLimit));
    total += content.size();
    if (total > kAssetTotalLimit) return unexpected(std::string("provider assets too large"));
    assets.push_back({source.staged, std::move(content)});
  }
  return assets;
}

// Creates `relative` (and its parents) below `root` as root-owned 0700 directories, refusing
// any link on the way.
Result<UniqueFd, std::string> make_directories(int root, const fs::path& relative) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return unexpected(os_error(errno));
  for (const auto& part : relative) {
    if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(os_error(errno));
    }
    UniqueFd next(open_beneath(current.get(), part, O_PATH | O_DIRECTORY));
    if (!next.valid()) {
      return unexpected(errno == ELOOP ? std::string(kLinksInServicePaths) : os_error(errno));
    }
    current = std::move(next);
  }
  return current;
}

Result<void, std::string> write_beneath(int directory, const fs::path& relative,
                                        std::string_view content) {
  UniqueFd file(open_beneath(directory, relative, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!file.valid()) {
    return unexpected(errno == ELOOP ? std::string(kLinksInServicePaths) : os_error(errno));
  }
  auto written = platform::write_all(file.get(), content);
  if (!written) return unexpected(written.error().to_string());
  return {};
}

Result<UniqueFd, std::string> open_runtime_root(const fs::path& runtime_root) {
  UniqueFd root(::open(runtime_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    return unexpected(errno == ELOOP || errno == ENOTDIR ? std::string(kLinksInServicePaths)
                                                         : os_error(errno));
  }
  return root;
}

Result<void, std::string> stage_assets(int user_dir, const std::vector<StagedAsset>& assets) {
  for (const StagedAsset& asset : assets) {
    const fs::path destination(asset.name);
    UniqueFd parent = KV_TRY(make_directories(user_dir, destination.parent_path()));
    KV_TRY_VOID(write_beneath(parent.get(), destination.filename(), asset.content));
  }
  return {};
}

std::vector<std::string> core_environment() {
  std::vector<std::string> environment = platform::inherited_environment();
  std::erase_if(environment, [](const std::string& entry) {
    return entry.starts_with("SAFE_PATHS=") || entry.starts_with("SKIP_SAFE_PATH_CHECK=");
  });
  return environment;
}

void remove_runtime_config(const ServiceCore& core) {
  std::error_code ignored;
  fs::remove(core.runtime_config, ignored);
}

nlohmann::json status_reply(const BrokerState& state) {
  if (!state.core) return {{"ok", true}, {"pid", nullptr}, {"running", false}};
  return {{"ok", true}, {"pid", state.core->process.pid()}, {"running", true}};
}

struct StartInputs {
  fs::path core;
  fs::path config;
  fs::path log;
};

Result<FileIdentity, std::string> identity_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return unexpected(os_error(errno));
  return FileIdentity{status.st_dev, status.st_ino};
}

Result<StartInputs, std::string> start_inputs(const BrokerSettings& settings, const Caller& caller,
                                              const json::Value& request) {
  StartInputs inputs;
  const std::string binary = KV_TRY(request_string_field(request, "binary"));
  // The caller's path is resolved as the caller sees it, with its rights, so that the answer
  // never tells it about a path it could not look at; the file it names must be the installed
  // core itself (the same file in every mount namespace), which is what will be started.
  const FileIdentity requested = KV_TRY(identify_as_caller(caller, binary));
  std::error_code error;
  inputs.core = fs::canonical(settings.installed_core, error);
  if (error) return unexpected(os_error(error.value()));
  if (requested != KV_TRY(identity_of(inputs.core))) return unexpected(only_installed_core_text());
  inputs.config = KV_TRY(request_string_field(request, "config"));
  if (!inputs.config.has_parent_path()) return unexpected(std::string("invalid config path"));
  inputs.log = KV_TRY(request_string_field(request, "log"));
  return inputs;
}

Result<nlohmann::json, std::string> start_core(BrokerState& state, const Caller& caller,
                                               const json::Value& request) {
  if (state.core) return unexpected(std::string("core already running"));
  const BrokerSettings& settings = state.settings;
  // A core runs as root: only from an installation that nobody but root can change.
  KV_TRY_VOID(check_installation(settings.trusted_programs));
  const StartInputs inputs = KV_TRY(start_inputs(settings, caller, request));
  const auto allowed = allowed_directories_of(settings, caller);

  // The configuration is read first: its provider list names the files to stage.
  UserFiles config_file = KV_TRY(open_user_files(caller, allowed, {inputs.config, {}, {}}));
  const std::string bytes = KV_TRY(read_limited(config_file.config.get(), kConfigSizeLimit));
  ValidatedConfig config = KV_TRY(validate_core_config(bytes));

  const std::vector<std::string> names = source_names(config.provider_files);
  UserFiles files = KV_TRY(open_user_files(caller, allowed, {inputs.config, names, inputs.log}));
  const std::vector<StagedAsset> assets =
      KV_TRY(read_assets(names, staged_sources(names, config.provider_files, files), files));

  const UniqueFd root = KV_TRY(open_runtime_root(settings.runtime_root));
  const UniqueFd user_dir = KV_TRY(make_directories(root.get(), std::to_string(caller.uid)));
  const fs::path directory = settings.runtime_root / std::to_string(caller.uid);
  const fs::path runtime_config = directory / "runtime.yaml";
  // The core's own controller listens on a Unix socket below the run-time root, which only root
  // can enter; a socket left by an earlier core would stop it from listening.
  const fs::path controller_socket = directory / kControllerSocketName;
  if (::unlinkat(user_dir.get(), kControllerSocketName, 0) != 0 && errno != ENOENT) {
    return unexpected("remove stale controller socket: " + os_error(errno));
  }

  const std::string internal_secret = KV_TRY(generate_controller_secret());
  auto proxy = KV_TRY(ControllerProxy::start(config.controller, config.secret, controller_socket,
                                             internal_secret, caller.uid));
  const std::string runtime_text =
      KV_TRY(rewrite_runtime_config(std::move(config.mapping), controller_socket, internal_secret));
  KV_TRY_VOID(stage_assets(user_dir.get(), assets));
  KV_TRY_VOID(write_beneath(user_dir.get(), "runtime.yaml", runtime_text));

  platform::SpawnRequest spawn;
  spawn.executable = inputs.core;
  spawn.arguments = {"-d", directory.native(), "-f", runtime_config.native()};
  spawn.environment = core_environment();
  spawn.descriptors = {{STDOUT_FILENO, files.log.get()}, {STDERR_FILENO, files.log.get()}};
  spawn.working_directory = directory;
  // A core running as root must not outlive a service that crashed.
  spawn.parent_death_signal = SIGKILL;
  auto child = platform::spawn_process(spawn);
  if (!child) {
    std::error_code ignored;
    fs::remove(runtime_config, ignored);
    return unexpected(child.error().to_string());
  }
  const pid_t pid = child->pid();
  state.core.emplace(std::move(*child), caller.uid, runtime_config, std::move(proxy));
  return nlohmann::json{{"ok", true}, {"pid", pid}};
}

}  // namespace

ServiceCore::ServiceCore(platform::ChildProcess child, uid_t owner_uid, fs::path config,
                         std::unique_ptr<ControllerProxy> controller_proxy)
    : process(std::move(child)),
      owner(owner_uid),
      runtime_config(std::move(config)),
      proxy(std::move(controller_proxy)) {}
ServiceCore::ServiceCore(ServiceCore&&) noexcept = default;
ServiceCore& ServiceCore::operator=(ServiceCore&&) noexcept = default;
ServiceCore::~ServiceCore() = default;

std::string only_installed_core_text() {
  return "only the installed mihomo" + std::string(platform::kExecutableSuffix) + " is allowed";
}

void reap_exited_core(BrokerState& state) {
  if (!state.core) return;
  auto ended = state.core->process.try_wait();
  if (!ended || !*ended) return;
  remove_runtime_config(*state.core);
  state.core.reset();
}

void stop_service_core(BrokerState& state) {
  if (!state.core) return;
  ServiceCore core = std::move(*state.core);
  state.core.reset();
  // The pidfd names the core we started, so neither signal can reach a process that reused
  // its pid.
  (void)core.process.send_signal(SIGTERM);
  auto ended =
      core.process.wait_until(std::chrono::steady_clock::now() + state.settings.stop_grace);
  if (!ended || !*ended) (void)core.process.kill_and_wait();
  remove_runtime_config(core);
}

Result<nlohmann::json, std::string> handle_broker_request(BrokerState& state, const Caller& caller,
                                                          const json::Value& request) {
  reap_exited_core(state);
  if (state.core && state.core->owner != caller.uid) {
    return unexpected(std::string("core belongs to another user"));
  }
  switch (KV_TRY(command_of(request))) {
    case BrokerCommand::Status:
      return status_reply(state);
    case BrokerCommand::Stop:
      if (!state.core) return unexpected(std::string("no core"));
      stop_service_core(state);
      return nlohmann::json{{"ok", true}};
    case BrokerCommand::Start:
      return start_core(state, caller, request);
  }
  return unexpected(std::string("unknown command"));
}

}  // namespace korvalen::service
