#pragma once

// The DNS path diagnosis: how one domain resolves through the system resolver and through the
// running core's own DNS (asked over its controller), whether the hosts file names it, and a
// verdict comparing the two. One check runs at a time in the process; every step is bounded
// (5 s for the resolver, 5 s for the controller round trip, 256 KiB of answer, 1 MiB of hosts
// file, 4 answers per path).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_args.h"
#include "controller/controller_client.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

class AppState;
class EngineManager;

struct DnsPathResult {
  std::string state;
  std::uint64_t ms = 0;
  std::optional<std::int64_t> rcode;
  std::vector<std::string> answers;
  std::optional<std::uint32_t> ttl;
  std::optional<std::string> note;
};

struct DnsDiagnosis {
  std::optional<std::string> profile_id;
  std::uint64_t config_revision = 0;
  std::string domain;
  std::string record_type;
  std::uint64_t at_ms = 0;
  std::string engine;
  bool core_running = false;
  std::optional<std::uint32_t> core_pid;
  std::optional<std::string> core_version;
  std::string dns_mode;
  DnsPathResult system;
  DnsPathResult kernel;
  std::string verdict;
  bool hosts_override = false;
};

inline constexpr std::size_t kMaxDnsAnswers = 4;
inline constexpr std::size_t kMaxCoreDnsBody = 262144;
inline constexpr std::uintmax_t kMaxHostsFileBytes = 1048576;

struct DnsDiagnosisOptions {
  std::filesystem::path hosts_file = "/etc/hosts";
  std::chrono::milliseconds system_deadline{5000};
};

// The whole check; fails with one text (a refused domain or type, another check running, a
// configuration change before or during the check).
Result<DnsDiagnosis, std::string> run_dns_diagnosis(AppState& state, const std::string& domain,
                                                    const std::string& record_type,
                                                    const DnsDiagnosisOptions& options = {});

// The normalised domain, or the refusal text.
Result<std::string, std::string> normalise_dns_domain(std::string_view domain);

DnsPathResult query_core_dns(const EngineManager& manager, const std::string& domain,
                             const std::string& record_type);
DnsPathResult query_core_dns_at(const ControllerEndpoint& endpoint, const std::string& domain,
                                const std::string& record_type);
bool lookup_hosts_override(const std::string& domain, const std::filesystem::path& hosts_file);
std::string dns_verdict(const std::string& system_state, const std::string& kernel_state);

CommandValue dns_diagnosis_json(const DnsDiagnosis& diagnosis);

}  // namespace korvalen::desktop
