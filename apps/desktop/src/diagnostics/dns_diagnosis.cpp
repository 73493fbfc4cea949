/*
 * Compares how one name resolves through the operating system and through the running core, and
 * gives a result only if nothing changed underneath meanwhile. run_dns_diagnosis takes the
 * process-wide lock, cleans the input, snapshots the revision, settings, core state and pid, then
 * runs system_path and query_core_dns one after the other. Both return a DnsPathResult whose state
 * word feeds dns_verdict, so those words are a contract between the functions. The snapshot is
 * compared again after the lookups, and a mismatch discards the answers. Notes are redacted before
 * the result is handed to dns_diagnosis_json.
 */
#include "diagnostics/dns_diagnosis.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>

#include "app/app_state.h"
#include "controller/controller_client.h"
#include "diagnostics/diagnosis_run.h"
#include "diagnostics/system_lookup.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

using text::Bilingual;
using Clock = std::chrono::steady_clock;

// Held by run_dns_diagnosis from its first steps until it returns. It is taken with try_to_lock,
// so a second caller is refused at once instead of queueing behind slow lookups.
std::mutex dns_check_lock;

constexpr Bilingual kStillRunning{"DNS check is still running; try again shortly",
                                  "DNS 检查仍在进行，请稍后重试"};
constexpr Bilingual kEmptyDomain{"Enter a domain to inspect", "请输入要检查的域名"};
constexpr Bilingual kIpAddress{"Enter a domain, not an IP address", "请输入域名，不是 IP 地址"};
constexpr Bilingual kTooLong{"Domain is too long (max 253 characters)",
                             "域名过长（最多 253 个字符）"};
constexpr Bilingual kNotAscii{"Only ASCII hostnames are supported; enter punycode for IDN",
                              "仅支持 ASCII 主机名；国际化域名请填写 punycode"};
constexpr Bilingual kUnsupportedChar{"Domain contains unsupported characters",
                                     "域名包含不支持的字符"};
constexpr Bilingual kEmptyLabel{"Domain contains an empty label", "域名存在空标签"};
constexpr Bilingual kLongLabel{"Domain label is too long (max 63 characters per label)",
                               "域名标签过长（每段最多 63 个字符）"};
constexpr Bilingual kHyphen{"Domain labels cannot start or end with a hyphen",
                            "域名标签不能以连字符开头或结尾"};
// The English text equals kUnsupportedChar, but the Chinese text differs, so the two constants are
// not interchangeable.
constexpr Bilingual kLabelChar{"Domain contains unsupported characters", "域名含不支持的字符"};
constexpr Bilingual kRecordType{"Only A or AAAA records are supported", "仅支持 A 或 AAAA 记录"};
constexpr Bilingual kChanging{"Configuration is changing; try again shortly",
                              "配置正在切换，请稍后重试"};
constexpr Bilingual kChanged{"Configuration or core changed; result discarded",
                             "配置或内核已变化，本次结果已丢弃"};

// Distinct from kStillRunning: a resolver call can outlive the check that started it, so a later
// check may own dns_check_lock and still find the resolver busy.
constexpr Bilingual kPreviousLookup{"Previous OS lookup is still running; try again shortly",
                                    "此前系统解析仍未返回，请稍后重试"};
constexpr Bilingual kResolverDeadline{"System resolver did not return within 5 seconds",
                                      "系统解析器在 5 秒内没有返回结果"};
constexpr Bilingual kNotFound{
    "System resolver returned no address for host (NXDOMAIN and no-record cannot be distinguished)",
    "系统解析器未返回该主机名的地址（NXDOMAIN 与无记录无法区分）"};
constexpr Bilingual kResolverTimedOut{"System resolver timed out", "系统解析器超时"};
// glibc waits at least this long for a DNS server before it gives up on it.
constexpr std::chrono::milliseconds kResolverShortestWait{1000};
constexpr Bilingual kLookupFailed{"System lookup failed", "系统解析失败"};
constexpr Bilingual kNoAddresses{"System resolver returned no addresses", "系统解析器没有返回地址"};
constexpr Bilingual kCoreStopped{"Core is not running; recorded only the OS lookup",
                                 "内核未运行，只记录了系统解析结果"};
constexpr Bilingual kNoController{"Core is running but controller details are unavailable",
                                  "内核运行中但没有可用的控制器信息"};
constexpr Bilingual kUnrecognised{"Core returned an unrecognized DNS response",
                                  "内核返回了无法识别的 DNS 报文"};
// The braces here and in kNoAnswer are placeholders filled by text::format, with the return code
// and the record type respectively.
constexpr Bilingual kOddRcode{"Core returned RCODE {}", "内核返回 RCODE {}"};
constexpr Bilingual kNoAnswer{"Core returned RCODE 0 without any {} answer",
                              "内核返回 RCODE 0，但没有 {} 应答"};

// The clock is steady, so changes to the wall clock do not distort durations. The clamp keeps a
// negative count from turning into a huge unsigned number.
std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// Sixteen bytes hold an IPv6 address, the larger of the two families. inet_pton returns 1 only for
// a complete literal, so shortened IPv4 forms such as "10.1" do not count as addresses.
bool is_ip_of(const std::string& text, int family) {
  unsigned char buffer[16];
  return ::inet_pton(family, text.c_str(), buffer) == 1;
}

// Anything other than the exact text "A" counts as AAAA, so callers must pass the normalised
// upper-case type.
int family_of(const std::string& record_type) { return record_type == "A" ? AF_INET : AF_INET6; }

DnsPathResult path_result(std::string state, std::uint64_t ms, std::optional<std::string> note) {
  DnsPathResult result;
  result.state = std::move(state);
  result.ms = ms;
  result.note = std::move(note);
  return result;
}

// ---- system path ----

bool not_found_class(int code) {
  // The other two codes are not defined on every platform, hence the guards around them. All three
  // are worded as "no address", as the resolver does not tell a missing name from a missing
  // record.
  return code == EAI_NONAME
#ifdef EAI_NODATA
         || code == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
         || code == EAI_ADDRFAMILY
#endif
      ;
}

// Turns the outcome of one resolver call into a path result. The failure outcomes return from
// inside the switch; Addresses alone falls through to the filtering below.
DnsPathResult system_path(const std::string& domain, const std::string& record_type,
                          std::chrono::milliseconds deadline) {
  const auto start = Clock::now();
  const SystemLookup lookup = lookup_system_resolver(domain, deadline);
  const std::string separator = store::english_messages() ? ": " : "：";
  switch (lookup.outcome) {
    case SystemLookup::Outcome::Unavailable:
      // No time is reported because no lookup was made for this check.
      return path_result("unavailable", 0, text::pick(kPreviousLookup));
    case SystemLookup::Outcome::TimedOut:
      return path_result("timeout", millis_since(start), text::pick(kResolverDeadline));
    case SystemLookup::Outcome::NoThread:
      return path_result("error", millis_since(start),
                         text::pick(kLookupFailed) + separator + lookup.text);
    case SystemLookup::Outcome::Failed: {
      const std::uint64_t ms = millis_since(start);
      // EAI_AGAIN is every failure to get an answer, a server that refused or could not be
      // reached among them; only one that came after the resolver's wait for a server (at
      // least a second) is a time-out.
      const bool timed_out = lookup.code == EAI_AGAIN && ms >= kResolverShortestWait.count();
      // The choice affects the note alone; the state is "error" in all three cases. For example,
      // EAI_AGAIN after 40 ms reads as a failed lookup, while the same code after 1200 ms reads as
      // a resolver time-out.
      const Bilingual& message = not_found_class(lookup.code) ? kNotFound
                                 : timed_out                  ? kResolverTimedOut
                                                              : kLookupFailed;
      return path_result("error", ms, text::pick(message) + separator + lookup.text);
    }
    case SystemLookup::Outcome::Addresses:
      break;
  }
  DnsPathResult result = path_result("ok", millis_since(start), std::nullopt);
  // The lookup is not told the record type, so the addresses may mix both families and are
  // filtered here.
  const int family = family_of(record_type);
  for (const std::string& address : lookup.addresses) {
    // The cap counts kept answers, so duplicates and addresses of the other family do not use it
    // up. Six distinct IPv4 addresses for an A check leave the first four.
    if (result.answers.size() >= kMaxDnsAnswers) break;
    if (!is_ip_of(address, family)) continue;
    if (std::find(result.answers.begin(), result.answers.end(), address) != result.answers.end())
      continue;
    result.answers.push_back(address);
  }
  // Also reached when the lookup succeeded but gave addresses of the other family alone, such as
  // an IPv6-only host checked for A.
  if (result.answers.empty()) {
    result.state = "no_record";
    result.note = text::pick(kNoAddresses);
  }
  return result;
}

// ---- kernel path ----

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned value is needed twice: isalnum is undefined for negative char values, and the
    // shift below must give an index from 0 to 15. For example, '/' is 0x2F and becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The state is derived from the wording: a note that begins with "DNS query timeout:" gives
// "timeout", any other gives "error". Rewording that message in query_core_dns_at would change the
// state and not just the text.
DnsPathResult request_failure(std::string note, Clock::time_point start) {
  const bool timeout = note.rfind("DNS query timeout:", 0) == 0;
  return path_result(timeout ? "timeout" : "error", millis_since(start), std::move(note));
}

// Accepts whole numbers that fit a signed 64-bit value. Strings, fractional numbers and unsigned
// values above the signed maximum give nullopt, so a large value cannot wrap into a negative code.
std::optional<std::int64_t> integer_of(const json::Value& value) {
  if (value.kind != json::ValueKind::Number) return std::nullopt;
  if (value.number_kind == json::NumberKind::Negative) return value.negative_number;
  if (value.number_kind == json::NumberKind::Unsigned &&
      value.unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.unsigned_number);
  return std::nullopt;
}

// ---- hosts file ----

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

std::string engine_label(store::EngineKind kind) {
  return kind == store::EngineKind::SingBox ? "sing-box" : "mihomo";
}

// A failed version request leaves the field empty and does not fail the check. The text comes from
// the controller, so it is trimmed and redacted before it is stored.
std::optional<std::string> read_core_version(const ControllerEndpoint& endpoint) {
  auto version = probe_controller_version(endpoint);
  if (!version) return std::nullopt;
  return redact_secrets(text::trim_unicode(*version));
}

// Absent optionals become JSON null, so the set of keys is the same for every path result.
CommandValue path_json(const DnsPathResult& path) {
  CommandValue value = CommandValue::object();
  value["state"] = path.state;
  value["ms"] = path.ms;
  value["rcode"] = path.rcode ? CommandValue(*path.rcode) : CommandValue(nullptr);
  value["answers"] = path.answers;
  value["ttl"] = path.ttl ? CommandValue(*path.ttl) : CommandValue(nullptr);
  value["note"] = path.note ? CommandValue(*path.note) : CommandValue(nullptr);
  return value;
}

void redact_notes(DnsPathResult& path) {
  if (path.note) path.note = redact_secrets(*path.note);
}

}  // namespace

// Checks run from the whole name down to single labels, and the first failure decides the message.
// The result is lower case and has no trailing dot, which the later hosts comparison and core
// query build on.
Result<std::string, std::string> normalise_dns_domain(std::string_view input) {
  std::string_view trimmed = text::trim_unicode(input);
  if (trimmed.empty()) return unexpected(text::pick(kEmptyDomain));
  // One trailing dot marks a fully qualified name and is dropped before the address and length
  // tests, so "1.2.3.4." is still refused as an address. A second dot stays and is refused as an
  // empty label, and so is a lone ".".
  if (trimmed.back() == '.') trimmed.remove_suffix(1);
  const std::string domain = text::to_lower_ascii(trimmed);
  if (is_ip_of(domain, AF_INET) || is_ip_of(domain, AF_INET6))
    return unexpected(text::pick(kIpAddress));
  // Counts bytes and comes before the ASCII test, so a long non-ASCII name is reported as too
  // long.
  if (domain.size() > 253) return unexpected(text::pick(kTooLong));
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return unexpected(text::pick(kNotAscii));
  }
  // Catches text pasted as a URL, a host with a port or a wildcard. Other stray characters, such
  // as brackets, are left to the label check below.
  if (domain.find_first_of("\t #%*/:?@\\") != std::string::npos)
    return unexpected(text::pick(kUnsupportedChar));
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // When no dot follows, the length is npos and the label runs to the end. "a..b" gives the
    // labels "a", "" and "b", and fails at the second.
    const std::string_view label = std::string_view(domain).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return unexpected(text::pick(kEmptyLabel));
    if (label.size() > 63) return unexpected(text::pick(kLongLabel));
    if (label.front() == '-' || label.back() == '-') return unexpected(text::pick(kHyphen));
    for (const char c : label) {
      // The underscore is accepted, though hostnames proper do not allow it, because DNS names
      // such as "_dmarc.example.com" use it.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return unexpected(text::pick(kLabelChar));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return domain;
}

// Asks the controller for one record type and maps its JSON to a path result. Transport failures,
// HTTP errors and unreadable bodies go through request_failure; a readable DNS reply gets its
// state from the return code. The note is returned without a redact_secrets call here, which
// run_dns_diagnosis makes afterwards.
DnsPathResult query_core_dns_at(const ControllerEndpoint& endpoint, const std::string& domain,
                                const std::string& record_type) {
  const auto start = Clock::now();
  platform::HttpRequest request = new_controller_request(
      endpoint, "GET", "/dns/query?name=" + form_encode(domain) + "&type=" + record_type);
  // Bounds how much of the answer is accepted; exceeding it comes back as BodyTooLarge below.
  request.max_body_bytes = kMaxCoreDnsBody;
  const auto answer = send_controller_request(request);
  if (!answer) {
    const platform::HttpFailure& failure = answer.error();
    // Tested before the status, because an oversized body may belong to a response whose status is
    // already known and would then be reported as a read failure.
    if (failure.kind == platform::HttpFailureKind::BodyTooLarge)
      return request_failure("DNS query response too large", start);
    if (failure.status > 0) return request_failure("DNS query response read failed", start);
    // A time-out is recognised by the words of the transport error, compared in lower case. This
    // text must keep matching what controller_transport_error produces.
    if (text::to_lower_ascii(controller_transport_error(failure)).find("timed out") !=
        std::string::npos)
      return request_failure("DNS query timeout: controller round trip exceeded its budget", start);
    return request_failure("DNS query failed: controller request failed", start);
  }
  if (answer->status >= 400) {
    // The engine says why ("DNS section is disabled" while the profile has no DNS section).
    return request_failure(
        with_engine_message("DNS query failed: controller request failed", answer->body), start);
  }
  const auto parsed = json::parse(answer->body);
  if (!parsed) return request_failure("DNS query response is not valid JSON", start);
  const std::uint64_t ms = millis_since(start);

  // A body that is valid JSON but not an object, or has no integer Status, ends as an unrecognised
  // reply. Past that point parsed is known to be an object.
  const json::Value* status = parsed->is_object() ? parsed->find("Status") : nullptr;
  const auto rcode = status ? integer_of(*status) : std::nullopt;
  if (!rcode) return path_result("error", ms, text::pick(kUnrecognised));
  // The DNS return codes that have a state word of their own. Any other code becomes "error", with
  // its number in the note and rcode left empty.
  static const std::pair<std::int64_t, const char*> kStates[] = {
      {0, "ok"}, {2, "servfail"}, {3, "nxdomain"}, {5, "refused"}};
  const char* state = nullptr;
  for (const auto& [code, name] : kStates) {
    if (code == *rcode) state = name;
  }
  if (state == nullptr)
    return path_result("error", ms, text::format(kOddRcode, {std::to_string(*rcode)}));

  DnsPathResult result = path_result(state, ms, std::nullopt);
  result.rcode = *rcode;
  const json::Value* records = parsed->find("Answer");
  // DNS type numbers: 1 is A and 28 is AAAA.
  const std::int64_t wanted_type = record_type == "A" ? 1 : 28;
  if (records != nullptr && records->is_array()) {
    for (const json::Value& record : records->items) {
      if (!record.is_object()) continue;
      const json::Value* type = record.find("type");
      // Skips CNAME and other records that share the answer section, so their TTLs do not count
      // either. A missing or non-integer type compares as unequal and is skipped too.
      if (type == nullptr || integer_of(*type) != wanted_type) continue;
      const json::Value* data = record.find("data");
      // The data must parse as an address of the requested family. A record that is a duplicate or
      // beyond the cap is not stored, yet its TTL is still considered below.
      if (data != nullptr && data->is_string() && is_ip_of(data->string, family_of(record_type)) &&
          result.answers.size() < kMaxDnsAnswers &&
          std::find(result.answers.begin(), result.answers.end(), data->string) ==
              result.answers.end()) {
        result.answers.push_back(data->string);
      }
      const json::Value* ttl = record.find("TTL");
      if (ttl != nullptr && ttl->kind == json::ValueKind::Number &&
          ttl->number_kind == json::NumberKind::Unsigned) {
        // Clamped before narrowing, so 5000000000 becomes 4294967295 instead of wrapping to a
        // small number.
        const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            ttl->unsigned_number, std::numeric_limits<std::uint32_t>::max()));
        // Keeps the lowest TTL seen: records with 300 and 60 give 60, since the set as a whole is
        // good for no longer than its shortest-lived record.
        result.ttl = result.ttl ? std::min(*result.ttl, clamped) : clamped;
      }
    }
  }
  // Return code 0 says the query worked, not that the name has this record type. The state becomes
  // "no_record" so that dns_verdict does not count it as a success, while rcode stays 0.
  if (*rcode == 0 && result.answers.empty()) {
    result.state = "no_record";
    result.note = text::format(kNoAnswer, {record_type});
  }
  return result;
}

DnsPathResult query_core_dns(const EngineManager& manager, const std::string& domain,
                             const std::string& record_type) {
  const auto endpoint = controller_endpoint(manager);
  if (!endpoint) return path_result("unavailable", 0, text::pick(kNoController));
  return query_core_dns_at(*endpoint, domain, record_type);
}

// Tells whether a hosts line with a valid address names the domain, ignoring ASCII case. The
// address may be of either family, whatever record type the check asks for. A file that is
// missing, unreadable, too large or not UTF-8 gives false, the same as a file without the name.
bool lookup_hosts_override(const std::string& domain, const std::filesystem::path& hosts_file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(hosts_file, error);
  // Checked before the buffer is allocated, so the limit bounds memory as well as reading time.
  if (error || size > kMaxHostsFileBytes) return false;
  std::ifstream in(hosts_file, std::ios::binary);
  if (!in) return false;
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // The file may have shrunk since its size was read; cutting to the bytes received keeps padding
  // zeros out of the scan.
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (!text::is_valid_utf8(content)) return false;
  std::size_t start = 0;
  while (start <= content.size()) {
    // The last line may lack a newline; find then gives npos and the end is clamped to the size.
    // start becomes size + 1 and the loop stops.
    const std::size_t end = std::min(content.find('\n', start), content.size());
    std::string_view line = std::string_view(content).substr(start, end - start);
    // Drops a trailing comment. Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    const auto fields = text::split_unicode_white_space(line);
    if (fields.size() >= 2) {
      const std::string first(fields.front());
      if (is_ip_of(first, AF_INET) || is_ip_of(first, AF_INET6)) {
        for (std::size_t i = 1; i < fields.size(); ++i) {
          if (same_ascii_case_insensitive(fields[i], domain)) return true;
        }
      }
    }
    start = end + 1;
  }
  return false;
}

// An unavailable core is decided first, whatever the system said, because there is nothing to
// compare. Otherwise just "ok" counts as success: "ok" against "nxdomain" gives system_only, and
// "no_record" against "timeout" gives both_fail.
std::string dns_verdict(const std::string& system_state, const std::string& kernel_state) {
  if (kernel_state == "unavailable") return "kernel_unavailable";
  const bool system_ok = system_state == "ok";
  const bool kernel_ok = kernel_state == "ok";
  if (kernel_ok && system_ok) return "both_ok";
  if (system_ok) return "system_only";
  if (kernel_ok) return "kernel_only";
  return "both_fail";
}

Result<DnsDiagnosis, std::string> run_dns_diagnosis(AppState& state, const std::string& domain_text,
                                                    const std::string& type_text,
                                                    const DnsDiagnosisOptions& options) {
  // The revision the check answers for is the one in effect when it was asked: a change made
  // while the check takes its lock overtakes it too.
  const std::uint64_t revision_asked = state.config_revision.load();
  std::unique_lock<std::mutex> check(dns_check_lock, std::try_to_lock);
  if (!check.owns_lock()) return unexpected(text::pick(kStillRunning));

  DnsDiagnosis result;
  // KV_TRY leaves the function with the refusal text if the domain is not accepted, so no lookup
  // starts for bad input.
  result.domain = KV_TRY(normalise_dns_domain(domain_text));
  // Case and surrounding white space do not matter: " aaaa " becomes "AAAA". Any other text gives
  // an empty type, which is refused just below.
  const std::string record_type = text::to_lower_ascii(text::trim_unicode(type_text)) == "a" ? "A"
                                  : text::to_lower_ascii(text::trim_unicode(type_text)) == "aaaa"
                                      ? "AAAA"
                                      : "";
  if (record_type.empty()) return unexpected(text::pick(kRecordType));
  result.record_type = record_type;

  result.config_revision = revision_asked;
  // A change under way could mix old and new settings in the snapshot, so the check ends before
  // reading any of them.
  if (state.change_in_progress.load()) return unexpected(text::pick(kChanging));
  result.at_ms = platform::unix_time_nanos() / 1'000'000;
  {
    // The inner block releases the store before the network work starts; otherwise other users of
    // the store could wait for seconds.
    const auto store = state.store.lock();
    result.engine = engine_label(store->handle.store.engine.engine);
    result.dns_mode = store->handle.store.dns.mode == store::DnsMode::Custom ? "custom" : "inherit";
    result.profile_id = store->handle.store.active_profile;
  }
  const auto manager = state.engine_manager_handle();
  // The null test comes first because there may be no manager at all, which counts as not running.
  const bool running_before = manager && core_state(*manager).phase == CoreState::Phase::Running;
  result.core_running = running_before;
  // The pid identifies this run of the core; the comparison after the lookups uses it to notice a
  // restart.
  result.core_pid = manager ? running_core_pid(*manager) : std::nullopt;
  if (running_before) {
    if (const auto endpoint = controller_endpoint(*manager))
      result.core_version = read_core_version(*endpoint);
  }

  // The paths run one after the other, so their waits add up. The system lookup is made even with
  // the core stopped, and then it is the one path recorded.
  result.system = system_path(result.domain, record_type, options.system_deadline);
  result.kernel = running_before ? query_core_dns(*manager, result.domain, record_type)
                                 : path_result("unavailable", 0, text::pick(kCoreStopped));

  const std::uint64_t revision_after = state.config_revision.load();
  // The handle is fetched afresh, since the manager itself may have been replaced or removed
  // during the lookups.
  const auto manager_after = state.engine_manager_handle();
  const auto pid_after = manager_after ? running_core_pid(*manager_after) : std::nullopt;
  const bool running_after =
      manager_after && core_state(*manager_after).phase == CoreState::Phase::Running;
  // Any difference means the two answers may describe different setups, so both are dropped. If
  // the core went from pid 410 to 422, it is running before and after, and the pid alone shows the
  // restart. Two absent pids compare as equal, so a core that stayed stopped passes.
  if (state.change_in_progress.load() || revision_after != result.config_revision ||
      pid_after != result.core_pid || running_after != running_before) {
    return unexpected(text::pick(kChanged));
  }

  // Reported beside the verdict, which it does not affect.
  result.hosts_override = lookup_hosts_override(result.domain, options.hosts_file);
  // Notes can carry text from the resolver or the core, so they are redacted before the result
  // leaves. The state words are untouched, and the verdict below does not depend on this step.
  redact_notes(result.system);
  redact_notes(result.kernel);
  result.verdict = dns_verdict(result.system.state, result.kernel.state);
  return result;
}

CommandValue dns_diagnosis_json(const DnsDiagnosis& d) {
  CommandValue value = CommandValue::object();
  value["profile_id"] = d.profile_id ? CommandValue(*d.profile_id) : CommandValue(nullptr);
  value["config_revision"] = d.config_revision;
  value["domain"] = d.domain;
  value["record_type"] = d.record_type;
  value["at_ms"] = d.at_ms;
  value["engine"] = d.engine;
  value["core_running"] = d.core_running;
  value["core_pid"] = d.core_pid ? CommandValue(*d.core_pid) : CommandValue(nullptr);
  value["core_version"] = d.core_version ? CommandValue(*d.core_version) : CommandValue(nullptr);
  value["dns_mode"] = d.dns_mode;
  value["system"] = path_json(d.system);
  value["kernel"] = path_json(d.kernel);
  value["verdict"] = d.verdict;
  value["hosts_override"] = d.hosts_override;
  // A fixed list that tells the reader which details this check does not determine, whatever the
  // outcome.
  value["unknown_fields"] = CommandValue::array({"upstream", "cache", "kernel_time"});
  return value;
}

}  // namespace korvalen::desktop
