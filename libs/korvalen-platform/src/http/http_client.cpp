#include "korvalen/platform/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/content_decoder.h"

namespace korvalen::platform {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_web_scheme(std::string_view scheme) {
  return equal_ignoring_ascii_case(scheme, "http") || equal_ignoring_ascii_case(scheme, "https");
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// OpenSSL frees its global state from an exit handler unless it is told not to, and a thread still
// inside a transfer when the process exits (a request given up on, which ends by its own
// time-out) then frees its own state into freed memory. It is told at load, before anything uses
// it: the first initialisation decides.
[[maybe_unused]] const bool kOpenSslLeftToTheEnd =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void ensure_curl_initialised() {
  static std::once_flag once;
  // Never paired with curl_global_cleanup: other threads may still be inside a transfer at exit,
  // and the process ends soon after anyway.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

HttpFailure failure(HttpFailureKind kind, std::string detail, int status = 0) {
  return HttpFailure{kind, std::move(detail), status};
}

enum class SchemeCheck { Web, Other, Unparsable };

// Parsed with curl's own parser so that "cannot be parsed" means the same here as in the
// transfer. Any syntactically valid scheme is accepted by the parser, so that ftp: or file:
// come back as a foreign scheme rather than as a parse failure.
SchemeCheck check_scheme(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return SchemeCheck::Unparsable;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return SchemeCheck::Unparsable;
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return SchemeCheck::Unparsable;
  }
  std::unique_ptr<char, CurlStringDeleter> scheme(raw_scheme);
  return is_web_scheme(scheme.get()) ? SchemeCheck::Web : SchemeCheck::Other;
}

// What the callbacks learn during one transfer.
struct Transfer {
  std::size_t max_body_bytes = 0;
  bool read_error_body = false;

  int status = 0;              // of the response whose head is being or was last read
  bool in_head = false;        // a status line arrived, the blank line ending the head not yet
  bool head_complete = false;  // the head of the latest response ended
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  std::string body;
  std::size_t body_bytes = 0;  // received so far, held or handed to the sink
  const std::function<bool(std::string_view)>* body_sink = nullptr;
  const std::function<void(const HttpHeaders&)>* body_start = nullptr;
  bool body_started = false;
  bool body_too_large = false;
  bool body_skipped = false;
  bool sink_refused = false;
  const std::function<bool()>* abort = nullptr;
  bool aborted = false;
  // Set when the caller wants the body decoded: made at the final response's first body byte.
  bool decode_content = false;
  bool decoder_made = false;
  std::unique_ptr<detail::ContentDecoder> decoder;
  std::string decode_error;
};

// Parses "HTTP/x[.y] NNN ..." leniently: curl has already accepted the line.
int status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  int digits = 0;
  for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return digits == 3 ? code : 0;
}

// Called once per header line of every response, interim and redirect ones included, and for
// trailers after a chunked body. Only the head of the latest response is kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    transfer.status = status_of_line(line);
    transfer.in_head = true;
    transfer.head_complete = false;
    transfer.headers.clear();
    return length;
  }
  if (!transfer.in_head) return length;  // trailers
  if (line.empty()) {
    transfer.in_head = false;
    transfer.head_complete = true;
    // An error status decides the answer as soon as its head is in, even when the server
    // then holds the body back: returning short stops the transfer (CURLE_WRITE_ERROR), which
    // http_get turns back into the response without its body.
    if (transfer.status >= 400 && !transfer.read_error_body) {
      transfer.body_skipped = true;
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    // An obsolete folded continuation of the previous header's value.
    auto& value = transfer.headers.back().second;
    const auto more = trim_blanks(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // curl lets it through; nothing to keep
  transfer.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

// Counts, holds or hands over body bytes as the caller receives them (decoded ones when it asked
// for that); false stops the transfer, with the reason recorded.
bool take_body(Transfer& transfer, std::string_view bytes) {
  if (bytes.size() > transfer.max_body_bytes - transfer.body_bytes) {
    transfer.body_too_large = true;
    return false;
  }
  transfer.body_bytes += bytes.size();
  if (transfer.body_start && !transfer.body_started) {
    transfer.body_started = true;
    (*transfer.body_start)(transfer.headers);
  }
  if (transfer.body_sink) {
    if (!(*transfer.body_sink)(bytes)) {
      transfer.sink_refused = true;
      return false;
    }
    return true;
  }
  transfer.body.append(bytes);
  return true;
}

// Every Content-Encoding line of the latest response, joined as one list.
std::string content_codings(const Transfer& transfer) {
  std::string codings;
  for (const auto& [name, value] : transfer.headers) {
    if (!equal_ignoring_ascii_case(name, "Content-Encoding")) continue;
    if (!codings.empty()) codings += ',';
    codings += value;
  }
  return codings;
}

// Sees only the body of the final response: curl skips the bodies of redirects it follows.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.status >= 400 && !transfer.read_error_body) {
    // Returning short makes curl stop with CURLE_WRITE_ERROR, which http_get turns back into
    // the response without its body.
    transfer.body_skipped = true;
    return 0;
  }
  const std::string_view block(data, length);
  if (transfer.decode_content && !transfer.decoder_made) {
    transfer.decoder_made = true;
    auto decoder = detail::ContentDecoder::for_codings(content_codings(transfer));
    if (!decoder) {
      transfer.decode_error = std::move(decoder).error();
      return 0;
    }
    transfer.decoder = std::move(decoder).value();
  }
  if (!transfer.decoder) return take_body(transfer, block) ? length : 0;
  auto decoded = transfer.decoder->feed(
      block, [&transfer](std::string_view bytes) { return take_body(transfer, bytes); });
  if (!decoded) {
    transfer.decode_error = std::move(decoded).error();
    return 0;
  }
  return *decoded ? length : 0;
}

// curl calls this about once a second while a transfer waits, and more often while data flows;
// a non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.abort == nullptr || !(*transfer.abort)()) return 0;
  transfer.aborted = true;
  return 1;
}

// Header values travel as single lines; a line break would smuggle in further headers.
bool is_single_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// RFC 9110 token characters only: the method goes into the request line as it is.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return true;
    if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

long clamp_millis(std::chrono::milliseconds value) {
  // curl reads 0 as "no limit", which a caller asking for a tiny limit never means.
  const auto count = value.count();
  if (count < 1) return 1L;
  if (count > 0x7fffffffL) return 0x7fffffffL;
  return static_cast<long>(count);
}

std::string effective_url(CURL* handle) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    return url;
  }
  return {};
}

// Maps a failed transfer onto the kinds users see.
//
// curl 7.88 reports most malformed status lines (not starting with "HTTP/", a bad version, a
// code that is not three digits) as CURLE_UNSUPPORTED_PROTOCOL, the code it also gives for a
// redirect to a scheme other than http or https (or than https alone, for an https-only
// request); the scheme of the URL it ended on tells the two apart. A malformed line within a head
// (a NUL byte, a bad Content-Length) comes as CURLE_WEIRD_SERVER_REPLY, and a header line past
// curl's 100 KB limit as CURLE_OUT_OF_MEMORY; whether the status line of that head had arrived
// tells a bad header from a bad status line.
HttpFailureKind kind_of(CURLcode code, const Transfer& transfer, CURL* handle, bool https_only) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HttpFailureKind::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      const std::string ended_on = effective_url(handle);
      if (check_scheme(ended_on.c_str()) != SchemeCheck::Web ||
          (https_only && !equal_ignoring_ascii_case(ended_on.substr(0, 8), "https://"))) {
        return HttpFailureKind::UnknownScheme;
      }
      return transfer.in_head ? HttpFailureKind::BadHeader : HttpFailureKind::BadStatus;
    }
    case CURLE_WEIRD_SERVER_REPLY:
      return transfer.in_head ? HttpFailureKind::BadHeader : HttpFailureKind::BadStatus;
    case CURLE_OUT_OF_MEMORY:
      return transfer.in_head ? HttpFailureKind::BadHeader : HttpFailureKind::Io;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::Dns;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::ConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::TooManyRedirects;
    default:
      // Time-outs, broken connections, empty or truncated replies, bad chunked framing.
      return HttpFailureKind::Io;
  }
}

}  // namespace

std::string_view http_failure_kind_name(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::InvalidUrl:
      return "InvalidUrl";
    case HttpFailureKind::UnknownScheme:
      return "UnknownScheme";
    case HttpFailureKind::Dns:
      return "Dns";
    case HttpFailureKind::ConnectionFailed:
      return "ConnectionFailed";
    case HttpFailureKind::TooManyRedirects:
      return "TooManyRedirects";
    case HttpFailureKind::BadStatus:
      return "BadStatus";
    case HttpFailureKind::BadHeader:
      return "BadHeader";
    case HttpFailureKind::Io:
      return "Io";
    case HttpFailureKind::BodyTooLarge:
      return "BodyTooLarge";
    case HttpFailureKind::Aborted:
      return "Aborted";
  }
  return "Io";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse, HttpFailure> http_get(const HttpRequest& request) {
  HttpRequest get = request;
  get.method = "GET";
  get.body.reset();
  return http_send(get);
}

Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request) {
  ensure_curl_initialised();

  if (request.url.find('\0') != std::string::npos) {
    return korvalen::unexpected(failure(HttpFailureKind::InvalidUrl, "URL contains a NUL byte"));
  }
  switch (check_scheme(request.url.c_str())) {
    case SchemeCheck::Unparsable:
      return korvalen::unexpected(failure(HttpFailureKind::InvalidUrl, "malformed URL"));
    case SchemeCheck::Other:
      return korvalen::unexpected(
          failure(HttpFailureKind::UnknownScheme, "scheme is neither http nor https"));
    case SchemeCheck::Web:
      break;
  }
  if (request.plain_http_only && !equal_ignoring_ascii_case(request.url.substr(0, 7), "http://")) {
    return korvalen::unexpected(failure(HttpFailureKind::UnknownScheme, "scheme is not http"));
  }
  if (request.https_only && !equal_ignoring_ascii_case(request.url.substr(0, 8), "https://")) {
    return korvalen::unexpected(failure(HttpFailureKind::UnknownScheme, "scheme is not https"));
  }
  if (!is_method_token(request.method)) {
    return korvalen::unexpected(
        failure(HttpFailureKind::Io, "request method \"" + request.method + "\" is malformed"));
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !is_single_line(name) || !is_single_line(value) ||
        name.find(':') != std::string::npos) {
      // A caller's mistake, never the server's; no kind fits it better than a failed write.
      return korvalen::unexpected(
          failure(HttpFailureKind::Io, "request header \"" + name + "\" is malformed"));
    }
    // curl drops "Name:" with an empty value; "Name;" is its way to send one.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) {
      return korvalen::unexpected(failure(HttpFailureKind::Io, "out of memory"));
    }
    header_list.release();
    header_list.reset(extended);
  }
  if (!is_single_line(request.user_agent)) {
    return korvalen::unexpected(failure(HttpFailureKind::Io, "user agent is malformed"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return korvalen::unexpected(failure(HttpFailureKind::Io, "curl_easy_init failed"));
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;
  transfer.read_error_body = request.read_error_body;
  transfer.decode_content = request.decode_content;
  if (request.body_sink) transfer.body_sink = &request.body_sink;
  if (request.on_body_start) transfer.body_start = &request.on_body_start;
  if (request.abort) transfer.abort = &request.abort;
  if (transfer.abort != nullptr && (*transfer.abort)()) {
    return korvalen::unexpected(failure(HttpFailureKind::Aborted, "aborted before it began"));
  }
  char error_buffer[CURL_ERROR_SIZE] = {};

  const bool follow = request.max_redirects > 0;
  // Each option is checked: one silently refused (an old curl, say) could leave a proxy or an
  // unverified certificate in place.
  const CURLcode setup = [&]() -> CURLcode {
#define KV_SET(option, value)                                            \
  do {                                                                   \
    const CURLcode set_result = curl_easy_setopt(handle, option, value); \
    if (set_result != CURLE_OK) return set_result;                       \
  } while (false)
    KV_SET(CURLOPT_ERRORBUFFER, error_buffer);
    KV_SET(CURLOPT_URL, request.url.c_str());
    if (request.body) {
      KV_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      KV_SET(CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "HEAD") {
      KV_SET(CURLOPT_NOBODY, 1L);
    } else {
      KV_SET(CURLOPT_HTTPGET, 1L);
    }
    // The method line is set apart from how the body travels, so that a PUT or DELETE goes out
    // with exactly the method asked for.
    if (request.method != "GET" && request.method != "HEAD") {
      KV_SET(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    const char* protocols =
        request.plain_http_only ? "http" : (request.https_only ? "https" : "http,https");
    KV_SET(CURLOPT_PROTOCOLS_STR, protocols);
    KV_SET(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    KV_SET(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    KV_SET(CURLOPT_MAXREDIRS, follow ? static_cast<long>(request.max_redirects) : 0L);
    KV_SET(CURLOPT_TIMEOUT_MS, clamp_millis(request.total_timeout));
    KV_SET(CURLOPT_CONNECTTIMEOUT_MS, clamp_millis(request.connect_timeout));
    KV_SET(CURLOPT_NOSIGNAL, 1L);
    // An empty proxy switches off the *_proxy environment variables too; NOPROXY covers any
    // proxy a later curl might pick up from elsewhere. A proxy the caller names is the only one.
    KV_SET(CURLOPT_PROXY, request.proxy.c_str());
    KV_SET(CURLOPT_NOPROXY, request.proxy.empty() ? "*" : "");
    KV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    KV_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only tests set this, to trust their loopback server; curl then takes the file in place of
    // its default bundle for this request. The program leaves it empty.
    if (!request.extra_ca_file.empty()) {
      KV_SET(CURLOPT_CAINFO, request.extra_ca_file.c_str());
    }
    // Bodies come as they were sent; the body callback decodes them when the caller asks for
    // that (curl's own decoding takes a compressed stream that stops short for the whole body).
    // With no accepted encoding set, nothing is asked for.
    KV_SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!request.user_agent.empty()) KV_SET(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (header_list) KV_SET(CURLOPT_HTTPHEADER, header_list.get());
    KV_SET(CURLOPT_HEADERFUNCTION, on_header);
    KV_SET(CURLOPT_HEADERDATA, &transfer);
    KV_SET(CURLOPT_WRITEFUNCTION, on_body);
    KV_SET(CURLOPT_WRITEDATA, &transfer);
    if (transfer.abort != nullptr) {
      KV_SET(CURLOPT_XFERINFOFUNCTION, on_progress);
      KV_SET(CURLOPT_XFERINFODATA, &transfer);
      KV_SET(CURLOPT_NOPROGRESS, 0L);
    }
#undef KV_SET
    return CURLE_OK;
  }();
  if (setup != CURLE_OK) {
    return korvalen::unexpected(
        failure(HttpFailureKind::Io, std::string("curl setup: ") + curl_easy_strerror(setup)));
  }

  const CURLcode code = curl_easy_perform(handle);

  // A proxy that refuses the tunnel answers the CONNECT with an error status of its own: the
  // target was never reached, whatever the header callback made of that answer.
  long connect_status = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (connect_status >= 300) {
    return korvalen::unexpected(
        failure(HttpFailureKind::ConnectionFailed,
                "proxy refused the CONNECT tunnel: HTTP " + std::to_string(connect_status)));
  }

  if (transfer.aborted) {
    return korvalen::unexpected(
        failure(HttpFailureKind::Aborted, "the transfer was aborted", transfer.status));
  }
  if (transfer.body_too_large) {
    return korvalen::unexpected(
        failure(HttpFailureKind::BodyTooLarge,
                "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes",
                transfer.status));
  }
  if (transfer.sink_refused) {
    return korvalen::unexpected(
        failure(HttpFailureKind::Io, "the body's receiver refused a block", transfer.status));
  }
  if (!transfer.decode_error.empty()) {
    return korvalen::unexpected(
        failure(HttpFailureKind::Io, std::move(transfer.decode_error), transfer.status));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_skipped)) {
    const HttpFailureKind kind = kind_of(code, transfer, handle, request.https_only);
    std::string detail =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    // A status counts only when its head had ended, that is when the body was being read.
    const int status =
        (kind == HttpFailureKind::Io && transfer.head_complete) ? transfer.status : 0;
    return korvalen::unexpected(failure(kind, std::move(detail), status));
  }

  // The framing ended where it said it would, the compressed data did not: a body cut short.
  if (transfer.decoder && !transfer.body_skipped && !transfer.decoder->complete()) {
    return korvalen::unexpected(failure(HttpFailureKind::Io,
                                        "transfer closed before the end of the compressed body (" +
                                            transfer.decoder->codings() + ")",
                                        transfer.status));
  }

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  if (!transfer.body_skipped) response.body = std::move(transfer.body);
  response.final_url = effective_url(handle);
  return response;
}

}  // namespace korvalen::platform
