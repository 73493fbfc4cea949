/*
 * Runs the diagnosis checks one after another and turns their results into rows plus a short
 * context for the report. Settings are copied once at the start, and the core state found by the
 * first check decides which later checks are skipped. Each check announces itself through
 * RowRecorder and then records its row, which redacts the text, sends a progress event and keeps
 * the row. The core version in the context is read back from the controller row, so the rows must
 * be complete before the context is filled. The checks change no settings; a row can only name a
 * fix.
 */
#include "diagnostics/diagnosis_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app_state.h"
#include "app/script_worker_path.h"
#include "controller/outbound_state.h"
#include "diagnostics/system_lookup.h"
#include "diagnostics/takeover_inspection.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_text.h"
#include "korvalen/render/render_config.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "notifications/redaction.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

using text::Bilingual;

// Upper limit for one loopback connect, handed to poll in milliseconds.
constexpr std::chrono::milliseconds kListenerConnectTimeout{1200};
constexpr std::chrono::seconds kProbeTimeout{8};

std::string pick(const Bilingual& message) { return text::pick(message); }
std::string fill(const Bilingual& message, std::initializer_list<std::string_view> args) {
  return text::format(message, args);
}
// Chinese text takes the full-width semicolon, so joined details read naturally in either
// language.
std::string separator() { return store::english_messages() ? "; " : "；"; }

DiagnosisRow pass_row(std::string id, std::string detail) {
  return {std::move(id), true, false, std::move(detail), std::nullopt};
}
// Without a third argument the row offers no fix, which suits failures the program cannot repair
// itself.
DiagnosisRow fail_row(std::string id, std::string detail, std::optional<std::string> fix = {}) {
  return {std::move(id), false, false, std::move(detail), std::move(fix)};
}

// Owns the rows of one run and reports each check's start and outcome.
class RowRecorder {
 public:
  RowRecorder(const std::string& run_id, const DiagnosisEventSink& emit)
      : run_id_(run_id), emit_(emit) {}

  // A null result marks the start of a check; the finished row follows later under the same id.
  void begin_check(const std::string& id) { send(id, CommandValue(nullptr)); }
  void record_row(DiagnosisRow row) {
    // Redaction comes before both the event and the stored copy, so neither carries the raw text.
    // Rows must therefore enter through this method.
    row.detail = redact_secrets(row.detail);
    // Sent before the move below, which empties the row.
    send(row.id, diagnosis_row_json(row));
    rows_.push_back(std::move(row));
  }
  void record_skipped(const std::string& id) {
    // A skipped row has ok set to false as well, so readers must look at `skipped` before they
    // count a failure.
    record_row({id, false, true, "Dependency is not ready", std::nullopt});
  }
  bool has_row(const std::string& id) const {
    for (const DiagnosisRow& row : rows_) {
      if (row.id == id) return true;
    }
    return false;
  }
  std::vector<DiagnosisRow>& rows() { return rows_; }

 private:
  void send(const std::string& id, CommandValue result) {
    // An empty sink is allowed: the run then only collects rows.
    if (!emit_) return;
    CommandValue payload = CommandValue::object();
    payload["run_id"] = run_id_;
    payload["id"] = id;
    payload["result"] = std::move(result);
    emit_(kDiagnosisProgressEvent, json::dump_text(payload));
  }

  // Only references are held, so the run id and the sink must outlive the recorder.
  const std::string& run_id_;
  const DiagnosisEventSink& emit_;
  std::vector<DiagnosisRow> rows_;
};

// One copy of the settings for the whole run, so the listener, proxy and traffic checks use the
// same port even if the user changes it meanwhile.
struct RunSnapshot {
  store::EngineKind engine = store::EngineKind::Mihomo;
  std::uint16_t mixed_port = 7897;
  bool tun_enable = false;
};

const char* phase_text(CoreState::Phase phase) {
  switch (phase) {
    case CoreState::Phase::Stopped:
      return "stopped";
    case CoreState::Phase::Starting:
      return "starting";
    case CoreState::Phase::Running:
      return "running";
    case CoreState::Phase::Crashed:
      return "crashed";
  }
  // Reached only for a value outside the enumerators; the switch itself has no default branch.
  return "stopped";
}

// "" when connected, else the system's text for the failure.
std::string connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The socket is non-blocking so that poll sets the time limit; a blocking connect could wait as
  // long as the system likes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // The usual answer of a non-blocking connect that has not finished yet. Other errors are final
    // and skip the wait.
    if (error == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      if (ready == 0) {
        // poll sets no errno when time runs out, so the code is filled in by hand to give the
        // caller a normal system text.
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        // A ready socket only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, or for example ECONNREFUSED when nobody listens.
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  // The code was saved in `error`, so the close above cannot change what is reported.
  return error == 0 ? std::string() : std::string(std::strerror(error));
}

std::string join(const std::vector<std::string>& items, std::string_view glue) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += glue;
    out += item;
  }
  return out;
}

std::optional<std::string> kernel_version() {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  // "6.1.0-18-amd64" → "6.1.0": the numeric release before any suffix.
  std::string release(name.release);
  std::size_t end = 0;
  int dots = 0;
  while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) ||
                                  (release[end] == '.' && dots < 2))) {
    if (release[end] == '.') ++dots;
    ++end;
  }
  release.resize(end);
  // A release that starts with a letter leaves nothing, and "6.x" leaves "6."; both are reported
  // as no version.
  if (release.empty() || release.back() == '.') return std::nullopt;
  return release;
}

// Reuses the detail of the passed controller row instead of asking the controller again. Example:
// " v1.18.0 " is trimmed, loses the "v" and gives "1.18.0".
std::optional<std::string> version_of_controller_row(const std::vector<DiagnosisRow>& rows) {
  for (const DiagnosisRow& row : rows) {
    if (row.id != "controller" || !row.ok) continue;
    std::string_view text = row.detail;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    if (text.empty() || text.size() > 40) return std::nullopt;
    // Letters are refused, so the fallback "unknown" from probe_controller_version gives no
    // version, and neither does "1.18.0-beta".
    for (const char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-')
        return std::nullopt;
    }
    return std::string(text);
  }
  return std::nullopt;
}

// ---- the seven checks ----

CoreState check_core_running(RowRecorder& rows, const std::shared_ptr<EngineManager>& manager) {
  // Without a manager the phase comes from a default-built CoreState. The state is returned so
  // that the later checks and the report use this one reading.
  rows.begin_check("core_running");
  const CoreState state = manager ? core_state(*manager) : CoreState{};
  switch (state.phase) {
    case CoreState::Phase::Stopped:
      rows.record_row(
          fail_row("core_running", pick({"Core is not running", "内核未运行"}), "start_core"));
      break;
    case CoreState::Phase::Starting:
      rows.record_row(
          fail_row("core_running", pick({"Core is starting", "内核正在启动"}), "start_core"));
      break;
    case CoreState::Phase::Running:
      rows.record_row(
          pass_row("core_running", pick({"Core process is running", "内核进程运行中"})));
      break;
    case CoreState::Phase::Crashed:
      // A crashed core brings its own message, which becomes the detail, and the fix is a restart
      // rather than a start.
      rows.record_row(fail_row("core_running", state.message, "restart_core"));
      break;
  }
  return state;
}

void check_controller(RowRecorder& rows, AppState& state, bool running) {
  rows.begin_check("controller");
  // Taken again: the manager may have been replaced since the core state was read.
  const auto manager = state.engine_manager_handle();
  const auto endpoint = manager ? controller_endpoint(*manager) : std::nullopt;
  // A missing endpoint is a failure only while the core runs. An endpoint that exists is probed
  // whatever the core state was, and with neither the row is skipped at the end.
  if (!endpoint && running) {
    rows.record_row(fail_row(
        "controller", pick({"Running, but controller info is missing", "运行中但控制器信息缺失"}),
        "restart_core"));
  } else if (endpoint) {
    auto version = probe_controller_version(*endpoint);
    if (version) {
      rows.record_row(pass_row("controller", *version));
    } else {
      rows.record_row(fail_row("controller", version.error(), "restart_core"));
    }
  }
  if (!rows.has_row("controller")) rows.record_skipped("controller");
}

void check_config_renders(RowRecorder& rows, AppState& state) {
  rows.begin_check("config_renders");
  // Held for the whole render, so a commit in progress finishes first and none starts meanwhile.
  auto rendered = [&] {
    // The lambda limits the lock to the render: the store is free again before the row is recorded
    // and the event sent.
    const auto store = state.store.lock();
    return render::render_config(store->handle.store, true, script_worker_executable());
  }();
  if (rendered) {
    rows.record_row(pass_row("config_renders", "profile " + rendered->profile_id));
  } else {
    rows.record_row(fail_row("config_renders", render::render_error_message(rendered.error())));
  }
}

void check_listener(RowRecorder& rows, bool running, std::uint16_t port) {
  rows.begin_check("listener");
  // With the core down a refused connection would say nothing new, so the check is marked as
  // skipped rather than failed.
  if (!running) return rows.record_skipped("listener");
  const std::string error = connect_loopback(port, kListenerConnectTimeout);
  if (error.empty()) {
    rows.record_row(pass_row("listener", fill({"127.0.0.1:{} reachable", "127.0.0.1:{} 可连接"},
                                              {std::to_string(port)})));
  } else {
    rows.record_row(fail_row("listener", error, "restart_core"));
  }
}

// Lists only the groups that have members. With eth0 configured, wlan0 partial and port 7897 the
// English text is "Only some network services point to Korvalen :7897 (configured: eth0; partial:
// wlan0)".
std::string partial_detail(const InspectionPartial& lists, std::uint16_t port) {
  std::vector<std::string> parts;
  if (!lists.configured.empty())
    parts.push_back(fill({"configured: {}", "已配置：{}"}, {join(lists.configured, ", ")}));
  if (!lists.partial.empty())
    parts.push_back(fill({"partial: {}", "部分开启：{}"}, {join(lists.partial, ", ")}));
  if (!lists.off.empty()) parts.push_back(fill({"off: {}", "未配置：{}"}, {join(lists.off, ", ")}));
  return fill({"Only some network services point to Korvalen :{} ({})",
               "仅部分网络服务指向本应用 :{}（{}）"},
              {std::to_string(port), join(parts, separator())});
}

std::string mismatch_detail(const InspectionMismatch& mismatch, std::uint16_t port) {
  std::vector<std::string> bad;
  if (!mismatch.http_ok) bad.push_back("HTTP");
  if (!mismatch.https_ok) bad.push_back("HTTPS");
  if (!mismatch.socks_ok) bad.push_back("SOCKS");
  std::vector<std::string> affected;
  // A service can be in both lists, so names are added once, mismatched ones first.
  for (const auto* list : {&mismatch.mismatched, &mismatch.automatic}) {
    for (const std::string& name : *list) {
      if (std::find(affected.begin(), affected.end(), name) == affected.end())
        affected.push_back(name);
    }
  }
  // Wrong endpoints take precedence over automatic settings. If HTTP and HTTPS are wrong on eth0,
  // the text starts "HTTP / HTTPS not all pointing to" and names eth0. The automatic message is
  // used when no wrong protocol or service can be named.
  if (!mismatch.mismatched.empty() && !bad.empty()) {
    return fill({"{} not all pointing to Korvalen :{} (affected: {})",
                 "{} 未全部指向本应用 :{}（异常服务：{}）"},
                {join(bad, " / "), std::to_string(port), join(affected, ", ")});
  }
  return fill({"Automatic proxy configuration detected ({}); cannot confirm traffic routes "
               "through Korvalen",
               "检测到自动代理设置（{}），无法确认流量经过本应用"},
              {join(mismatch.automatic, ", ")});
}

// The two labels go into the report context; the row itself is already recorded by then.
struct SysproxyOutcome {
  std::string proxy_label;
  std::string tun;
};

// Works in two steps: the inspection gives a row and a label, then the TUN state may add a note,
// fail the row or remove its fix. The label stays as the inspection set it.
SysproxyOutcome check_sysproxy(RowRecorder& rows, AppState& state, const RunSnapshot& snapshot,
                               bool running) {
  rows.begin_check("sysproxy");
  // Starts as an error, so a missing manager takes the same path as a failed inspection.
  Result<NetworkServiceInspection, std::string> inspection = unexpected(std::string("no manager"));
  if (state.sysproxy) {
    // The same lock the fixes hold while they work, so the inspection does not see a takeover that
    // is half written. It is released before TUN is examined.
    const auto held = state.sysproxy->operation_lock.lock();
    inspection = inspect_network_services(*state.sysproxy->settings, snapshot.mixed_port);
  }
  const std::string tun = tun_capture_state(state, snapshot.tun_enable);
  const std::string port = std::to_string(snapshot.mixed_port);

  DiagnosisRow row;
  row.id = "sysproxy";
  // Set when the row already speaks of ready TUN capture, so that the block below does not add the
  // same note again.
  bool final_row = false;
  std::string label = "unknown";
  if (!inspection) {
    row = fail_row("sysproxy", pick({"Failed to inspect system proxy settings",
                                     "系统代理读取失败，无法验证端点"}));
  } else if (std::holds_alternative<InspectionOff>(*inspection)) {
    // The enable fix is offered only with a running core, because take_over_system_proxy refuses
    // otherwise.
    label = "off";
    if (tun == "off") {
      row =
          fail_row("sysproxy",
                   pick({"System proxy is off; explicit proxy is still available on the mixed port",
                         "系统代理未开启；仍可通过混合端口使用显式代理"}),
                   running ? std::optional<std::string>("enable_sysproxy") : std::nullopt);
    } else if (tun == "ready") {
      row = pass_row("sysproxy", pick({"System proxy is off; Korvalen TUN capture is ready",
                                       "系统代理已关闭，Korvalen 的 TUN 接管已就绪"}));
      final_row = true;
    } else {
      // Only a starting point: TUN is on but not ready here, so the block below turns this row
      // into a failure and adds the reason.
      row = {"sysproxy", false, true, pick({"System proxy not in use", "系统代理未使用"}),
             std::nullopt};
    }
  } else if (std::holds_alternative<InspectionConfigured>(*inspection)) {
    label = "configured";
    row = pass_row("sysproxy",
                   fill({"System proxy points to Korvalen :{}; browser usage not verified",
                         "系统代理端点指向本应用 :{}；未验证浏览器是否使用该设置"},
                        {port}));
  } else if (const auto* partial = std::get_if<InspectionPartial>(&*inspection)) {
    label = "mismatch";
    // The offers match what the fixes accept. Ready TUN means the proxy should be given back; with
    // TUN off, a running core can take over and a stopped one can only give back. Other TUN states
    // offer nothing.
    std::optional<std::string> fix;
    if (tun == "ready") fix = "disable_sysproxy";
    if (tun == "off") fix = running ? "enable_sysproxy" : "disable_sysproxy";
    row = fail_row("sysproxy", partial_detail(*partial, snapshot.mixed_port), fix);
  } else {
    label = "mismatch";
    row = fail_row("sysproxy",
                   mismatch_detail(std::get<InspectionMismatch>(*inspection), snapshot.mixed_port));
  }

  if (!final_row && tun != "off") {
    std::string note;
    if (tun == "ready") {
      note = pick({"Korvalen TUN capture is ready", "Korvalen 的 TUN 接管已就绪"});
      // Ready TUN does not hide a proxy problem: a row that failed above stays failed and keeps
      // its fix.
      row.ok = row.ok || row.skipped;
      row.skipped = false;
    } else {
      note = tun == "unknown"
                 ? pick({"Unable to verify Korvalen TUN capture state",
                         "无法验证 Korvalen 的 TUN 接管状态"})
                 : pick({"TUN is enabled, but Korvalen's capture route or adapter is not ready",
                         "TUN 已开启，但 Korvalen 的捕获路由或适配器未就绪"});
      // TUN that is on but not confirmed ready fails the row even if the proxy settings are right.
      // The fix is dropped because the proxy fixes do not repair TUN.
      row.ok = false;
      row.skipped = false;
      row.fix.reset();
    }
    row.detail += separator() + note;
  }
  rows.record_row(std::move(row));
  return {label, tun};
}

void check_proxied_traffic(RowRecorder& rows, bool running, std::uint16_t port,
                           const DiagnosisTargets& targets) {
  rows.begin_check("proxied_traffic");
  if (!running) return rows.record_skipped("proxied_traffic");
  platform::HttpRequest request;
  request.url = targets.probe_url;
  // The proxy is named in the request, so this check tests the way through the core whatever the
  // system proxy settings say.
  request.proxy = "http://127.0.0.1:" + std::to_string(port);
  request.total_timeout = kProbeTimeout;
  request.max_redirects = 5;
  const auto answer = platform::http_get(request);
  std::string error;
  if (!answer) {
    // There was no HTTP answer at all. A status of 400 or more also fills `error`, so both cases
    // share one message.
    error = controller_transport_error(answer.error());
  } else if (answer->status >= 400) {
    error = request.url + ": status code " + std::to_string(answer->status);
  }
  if (!error.empty()) {
    rows.record_row(fail_row(
        "proxied_traffic",
        fill({"Failed to reach endpoint through core: {}", "经内核访问外网失败：{}"}, {error})));
  } else if (answer->status == 204) {
    rows.record_row(pass_row("proxied_traffic",
                             pick({"Test endpoint reached via explicit mixed HTTP proxy (HTTP 204)",
                                   "经混合端口显式 HTTP 代理访问测试站点成功（HTTP 204）"})));
  } else {
    rows.record_row(fail_row("proxied_traffic", fill({"Probe returned HTTP {}", "探测返回 HTTP {}"},
                                                     {std::to_string(answer->status)})));
  }
}

// Runs whether or not the core does, since it asks the system resolver and not the core.
void check_dns_direct(RowRecorder& rows, const DiagnosisTargets& targets) {
  rows.begin_check("dns_direct");
  const SystemLookup lookup = lookup_system_resolver(targets.dns_host, targets.dns_deadline);
  const Bilingual failed{"System DNS lookup failed: {}", "系统 DNS 解析失败：{}"};
  switch (lookup.outcome) {
    case SystemLookup::Outcome::Addresses:
      rows.record_row(
          pass_row("dns_direct",
                   fill({"Resolved ({})", "解析正常（{}）"},
                        {lookup.addresses.empty() ? std::string() : lookup.addresses.front()})));
      return;
    case SystemLookup::Outcome::Failed:
    case SystemLookup::Outcome::NoThread:
      rows.record_row(fail_row("dns_direct", fill(failed, {lookup.text})));
      return;
    case SystemLookup::Outcome::TimedOut:
      rows.record_row(fail_row(
          "dns_direct", fill(failed, {pick({"System resolver did not return within 5 seconds",
                                            "系统解析器在 5 秒内没有返回结果"})})));
      return;
    // An earlier lookup is still occupying the resolver, so no new result exists. The text asks
    // the user to try again instead of blaming DNS.
    case SystemLookup::Outcome::Unavailable:
      rows.record_row(
          fail_row("dns_direct",
                   fill(failed, {pick({"Previous OS lookup is still running; try again shortly",
                                       "此前系统解析仍未返回，请稍后重试"})})));
      return;
  }
}

}  // namespace

// Callers may pass other targets to run_diagnosis; these are the ones to use when there is no
// reason to.
DiagnosisTargets default_diagnosis_targets() {
  return {kDelayTestUrl, "www.gstatic.com", kSystemLookupDeadline};
}

Result<std::string, std::string> probe_controller_version(const ControllerEndpoint& endpoint) {
  const json::Value answer = KV_TRY(controller_get_json(endpoint, "/version"));
  if (answer.is_object()) {
    if (const json::Value* version = answer.find("version"); version && version->is_string())
      return version->string;
  }
  // A controller that answers without a version string is still reachable, so the check passes
  // with "unknown". Only a failed request returns an error.
  return std::string("unknown");
}

DiagnosisReport run_diagnosis(AppState& state, const std::string& run_id,
                              const DiagnosisEventSink& emit, const DiagnosisTargets& targets) {
  RunSnapshot snapshot;
  {
    // The braces free the store before the checks begin, as check_config_renders locks it again.
    const auto store = state.store.lock();
    snapshot.engine = store->handle.store.engine.engine;
    snapshot.mixed_port = store->handle.store.engine.mixed_port;
    snapshot.tun_enable = store->handle.store.engine.tun_enable;
  }
  RowRecorder rows(run_id, emit);
  const auto manager = state.engine_manager_handle();
  const CoreState core = check_core_running(rows, manager);
  // Fixed for the whole run: if the core stops during the checks, the later ones still run and
  // fail instead of being skipped.
  const bool running = core.phase == CoreState::Phase::Running;
  check_controller(rows, state, running);
  check_config_renders(rows, state);
  check_listener(rows, running, snapshot.mixed_port);
  const SysproxyOutcome takeover = check_sysproxy(rows, state, snapshot, running);
  check_proxied_traffic(rows, running, snapshot.mixed_port, targets);
  check_dns_direct(rows, targets);

  DiagnosisReport report;
  report.context.os = "linux";
  report.context.os_version = kernel_version();
  // Any engine other than SingBox is reported as "mihomo", so a new engine kind needs its own case
  // here.
  report.context.engine = snapshot.engine == store::EngineKind::SingBox ? "sing-box" : "mihomo";
  report.context.core_state = phase_text(core.phase);
  // Must come before the rows are moved into the report below, or the search would run over an
  // emptied list.
  report.context.core_version = version_of_controller_row(rows.rows());
  report.context.proxy = takeover.proxy_label;
  report.context.tun = takeover.tun;
  report.context.mixed_port = snapshot.mixed_port;
  report.rows = std::move(rows.rows());
  return report;
}

// Shared by the progress events and the final report, so a row looks the same in both. A missing
// fix is written as null, which keeps the key present.
CommandValue diagnosis_row_json(const DiagnosisRow& row) {
  CommandValue value = CommandValue::object();
  value["id"] = row.id;
  value["ok"] = row.ok;
  value["skipped"] = row.skipped;
  value["detail"] = row.detail;
  value["fix"] = row.fix ? CommandValue(*row.fix) : CommandValue(nullptr);
  return value;
}

// Absent versions also become null rather than missing keys, so the reader can rely on one fixed
// shape.
CommandValue diagnosis_report_json(const DiagnosisReport& report) {
  CommandValue rows = CommandValue::array();
  for (const DiagnosisRow& row : report.rows) rows.push_back(diagnosis_row_json(row));
  const DiagnosisContext& c = report.context;
  CommandValue context = CommandValue::object();
  context["os"] = c.os;
  context["os_version"] = c.os_version ? CommandValue(*c.os_version) : CommandValue(nullptr);
  context["engine"] = c.engine;
  context["core_state"] = c.core_state;
  context["core_version"] = c.core_version ? CommandValue(*c.core_version) : CommandValue(nullptr);
  context["proxy"] = c.proxy;
  context["tun"] = c.tun;
  context["mixed_port"] = c.mixed_port;
  CommandValue value = CommandValue::object();
  value["rows"] = std::move(rows);
  value["context"] = std::move(context);
  return value;
}

}  // namespace korvalen::desktop
