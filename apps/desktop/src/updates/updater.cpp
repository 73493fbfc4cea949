/*
 * Reads a release manifest over HTTP, picks out one platform's entry and, for a newer release,
 * fetches the package into memory. check_release turns settings into an UpdateHandle that carries
 * those settings along with the manifest's data; download_update needs only that handle, and hands
 * the received bytes to verify_update_package before returning them. Both build their requests on
 * a common base and apply the same address rule before connecting. Failures travel back as text
 * through Result, with KV_TRY leaving a function at the first error. No state is kept between
 * calls.
 */
#include "updates/updater.h"

#include <cctype>
#include <charconv>
#include <sstream>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/platform/http_client.h"
#include "updates/minisign.h"
#include "updates/release_version.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kUserAgent = "korvalen-updater";

Result<std::string, std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return unexpected("manifest: missing field `" + std::string(key) + "`");
  if (!value->is_string()) {
    return unexpected("manifest: field `" + std::string(key) + "` is not a string");
  }
  return value->string;
}

bool is_loopback_http(std::string_view url) {
  // localhost is listed with its colon and with its slash, so a longer host name that merely
  // begins with localhost does not match.
  for (std::string_view prefix : {"http://127.", "http://localhost:", "http://localhost/",
                                  "http://[::1]"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

// Update traffic is https; plain http is accepted for loopback servers only.
Result<void, std::string> check_url(std::string_view url, std::string_view what) {
  if (url.starts_with("https://") || is_loopback_http(url)) return {};
  return unexpected(std::string(what) + " address must use https");
}

// Holds what both requests share. Timeouts, the body limit and the Accept header differ, so each
// caller sets its own.
platform::HttpRequest request_for(const UpdaterSettings& settings, std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.user_agent = std::string(kUserAgent);
  request.proxy = settings.proxy;
  request.extra_ca_file = settings.extra_ca_file;
  return request;
}

std::string transport_text(const platform::HttpFailure& failure) {
  std::string text(platform::http_failure_kind_name(failure.kind));
  if (!failure.detail.empty()) text += ": " + failure.detail;
  return text;
}

// Compares whole words, not substrings: a comment holding "version:1.2.30" does not name version
// 1.2.3. The text must match exactly, so two spellings of one version count as different.
bool names_version(std::string_view comment, std::string_view version) {
  std::istringstream words{std::string(comment)};
  const std::string wanted = "version:" + std::string(version);
  for (std::string word; words >> word;) {
    if (word == wanted) return true;
  }
  return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An unsigned decimal number, or none.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and reports overflow as an error.
  // Checking both means "12abc", "-1" and a number beyond 64 bits all give none instead of a
  // partial value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string status_with_reason(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"},      {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},        {408, "Request Timeout"},       {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},    {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"},                {304, "Not Modified"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

Result<ReleaseManifest, std::string> parse_release_manifest(std::string_view body,
                                                            std::string_view entry_name) {
  json::ReadOptions options;
  // A manifest as we read it nests three objects: the root, platforms and the entry. The limit
  // leaves room for unknown keys while bounding the parser's depth.
  options.max_depth = 16;
  auto parsed = json::parse(body, options);
  if (!parsed) return unexpected("manifest: " + parsed.error().to_string());
  if (!parsed->is_object()) return unexpected(std::string("manifest: not a JSON object"));
  ReleaseManifest manifest;
  manifest.version = KV_TRY(string_member(*parsed, "version"));
  // Checked here so that the later comparison with the running version starts from a version that
  // parses.
  if (!parse_release_version(manifest.version)) {
    return unexpected("manifest: version `" + manifest.version + "` is not a semantic version");
  }
  // A null is treated like an absent field; any other value that is not a string fails the whole
  // manifest.
  if (const json::Value* notes = parsed->find("notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return unexpected(std::string("manifest: field `notes` is not a string"));
    manifest.notes = notes->string;
  }
  const json::Value* platforms = parsed->find("platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return unexpected(std::string("manifest: missing field `platforms`"));
  }
  const json::Value* entry = platforms->find(entry_name);
  if (entry == nullptr || !entry->is_object()) {
    return unexpected("manifest: no release for platform " + std::string(entry_name));
  }
  manifest.url = KV_TRY(string_member(*entry, "url"));
  manifest.signature = KV_TRY(string_member(*entry, "signature"));
  return manifest;
}

// An empty optional is the normal "nothing newer" answer; an error means the check itself could
// not be completed.
Result<std::optional<UpdateHandle>, std::string> check_release(const UpdaterSettings& settings) {
  KV_TRY_VOID(check_url(settings.manifest_url, "manifest"));
  // A key that cannot be read fails every check, not only the later download.
  (void)KV_TRY(parse_minisign_public_key(settings.public_key));
  platform::HttpRequest request = request_for(settings, settings.manifest_url);
  request.headers.emplace_back("Accept", "application/json");
  request.total_timeout = settings.manifest_timeout;
  // Connecting may use up the whole allowance, but the total limit still covers the request from
  // start to end.
  request.connect_timeout = settings.manifest_timeout;
  request.max_body_bytes = settings.max_manifest_bytes;
  auto response = platform::http_get(request);
  if (!response) return unexpected("manifest request failed: " + transport_text(response.error()));
  if (response->status < 200 || response->status > 299) {
    return unexpected("manifest request failed with status: " +
                      status_with_reason(response->status));
  }
  ReleaseManifest manifest =
      KV_TRY(parse_release_manifest(response->body, settings.manifest_entry));
  if (!is_newer_release(manifest.version, settings.current_version)) return std::nullopt;
  // Reached for a newer release only: a bad package address in a manifest that offers nothing new
  // does not fail the check.
  KV_TRY_VOID(check_url(manifest.url, "package"));
  // before_exit starts empty; the caller may fill it in.
  return UpdateHandle{settings, std::move(manifest), {}};
}

Result<std::string, std::string> download_update(const UpdateHandle& update,
                                                 const DownloadObserver& observer) {
  const UpdaterSettings& settings = update.settings;
  // Checked again, since a handle can be filled in without going through check_release.
  KV_TRY_VOID(check_url(update.release.url, "package"));
  platform::HttpRequest request = request_for(settings, update.release.url);
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.total_timeout = settings.download_timeout;
  request.connect_timeout = std::chrono::milliseconds(30'000);
  request.max_body_bytes = settings.max_package_bytes;
  std::string bytes;
  std::optional<std::uint64_t> total;
  // These callbacks capture locals by reference, which works because http_get blocks until the
  // transfer is over. A missing or unreadable Content-Length leaves total empty, and the observer
  // is told the size is unknown.
  request.on_body_start = [&](const platform::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
      if (!equals_ignoring_case(name, "Content-Length")) continue;
      total = parse_length(value);
      break;
    }
  };
  request.body_sink = [&](std::string_view block) {
    bytes.append(block);
    if (observer.on_chunk) observer.on_chunk(block.size(), total);
    return true;
  };
  auto response = platform::http_get(request);
  if (!response) {
    if (response.error().kind == platform::HttpFailureKind::BodyTooLarge) {
      return unexpected("package is larger than " + std::to_string(settings.max_package_bytes) +
                        " bytes");
    }
    // A failure may still carry an HTTP status. One outside 200 to 299 explains more than the
    // transport text, so 404 gives "404 Not Found". Status 0, or a 200 whose transfer then failed,
    // falls through to the transport text.
    if (response.error().status >= 300 || (response.error().status > 0 &&
                                            response.error().status < 200)) {
      return unexpected("Download request failed with status: " +
                        status_with_reason(response.error().status));
    }
    return unexpected("download failed: " + transport_text(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    return unexpected("Download request failed with status: " +
                      status_with_reason(response->status));
  }
  // Means only that the transfer is complete: verification can still fail after this call.
  if (observer.on_finished) observer.on_finished();
  KV_TRY_VOID(verify_update_package(update, bytes));
  return bytes;
}

// Depends on its arguments alone, so it can be repeated on a package already held in memory.
Result<void, std::string> verify_update_package(const UpdateHandle& update,
                                                std::string_view bytes) {
  const MinisignPublicKey key = KV_TRY(parse_minisign_public_key(update.settings.public_key));
  const std::string comment = KV_TRY(verify_minisign(bytes, update.release.signature, key));
  // The comment is read only after verify_minisign has succeeded. With a manifest announcing
  // 2.0.0, a correctly signed package whose comment says "version:1.9.0" is refused here.
  if (!names_version(comment, update.release.version)) {
    return unexpected("signed release does not name version " + update.release.version);
  }
  return {};
}

}  // namespace korvalen::desktop
