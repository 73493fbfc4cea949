#pragma once

// The diagnosis run: seven checks, always in this order, against the live application state:
// core_running, controller, config_renders, listener, sysproxy, proxied_traffic, dns_direct.
// Each gives one row (pass, fail or skipped, a detail in the message language with secrets
// redacted, and for some failures the id of a fix the UI may offer). The start and the outcome
// of every check go out as "diagnosis://progress" while the run proceeds. The run only observes:
// it changes no setting and starts or stops nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_args.h"
#include "controller/controller_client.h"

namespace korvalen::desktop {

class AppState;

inline constexpr const char* kDiagnosisProgressEvent = "diagnosis://progress";

struct DiagnosisRow {
  std::string id;
  bool ok = false;
  bool skipped = false;
  std::string detail;
  std::optional<std::string> fix;
};

struct DiagnosisContext {
  std::string os;
  std::optional<std::string> os_version;
  std::string engine;
  std::string core_state;
  std::optional<std::string> core_version;
  std::string proxy;
  std::string tun;
  std::uint16_t mixed_port = 0;
};

struct DiagnosisReport {
  std::vector<DiagnosisRow> rows;
  DiagnosisContext context;
};

// Where the traffic probe goes (a plain-HTTP URL that answers 204) and the host the resolver
// check looks up.
struct DiagnosisTargets {
  std::string probe_url;
  std::string dns_host;
  std::chrono::milliseconds dns_deadline{5000};
};
DiagnosisTargets default_diagnosis_targets();

// Sends one event with its JSON payload text; a failure is the sink's business.
using DiagnosisEventSink =
    std::function<void(const std::string& event, const std::string& payload)>;

DiagnosisReport run_diagnosis(AppState& state, const std::string& run_id,
                              const DiagnosisEventSink& emit,
                              const DiagnosisTargets& targets = default_diagnosis_targets());

// GET /version: its "version" text, "unknown" for any other answer, or the request's error.
Result<std::string, std::string> probe_controller_version(const ControllerEndpoint& endpoint);

CommandValue diagnosis_row_json(const DiagnosisRow& row);
CommandValue diagnosis_report_json(const DiagnosisReport& report);

}  // namespace korvalen::desktop
