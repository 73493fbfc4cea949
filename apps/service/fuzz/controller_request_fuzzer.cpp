// Feeds arbitrary bytes to the controller proxy's request policy as one client's whole request,
// and to the readers of the core's answers: every input is refused or allowed, never a crash.
// What is allowed is always one of the fixed upstream forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller_proxy/request_policy.h"
#include "controller_proxy/upstream_relay.h"

namespace {

using namespace korvalen::service;

constexpr std::string_view kSecret = "user-secret-0123456789";

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

void check_verdict(const ProxyVerdict& verdict) {
  if (const auto* error = std::get_if<PlainError>(&verdict)) {
    require(error->status == 400 || error->status == 401 || error->status == 403);
    require(!error->message.empty());
    return;
  }
  if (const auto* upgrade = std::get_if<UpgradeRequest>(&verdict)) {
    require(upgrade->target.starts_with('/') && is_visible_ascii(upgrade->target));
    require(upgrade->target.find("token") == std::string::npos);
    require(!upgrade->websocket_key.empty());
    return;
  }
  const auto& forward = std::get<ForwardRequest>(verdict);
  require(forward.target.starts_with('/') && is_visible_ascii(forward.target));
  require(forward.method == "GET" || forward.method == "PUT" || forward.method == "PATCH" ||
          forward.method == "DELETE");
  require(forward.body.empty() == (forward.method == "GET" || forward.method == "DELETE"));
  require(!forward.scrub || forward.target == "/configs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_verdict(evaluate_request_bytes(bytes, kSecret));

  // The same bytes as a chunked answer of the core, arriving in small pieces.
  auto rest = std::make_shared<std::string>(bytes.substr(bytes.size() / 2));
  auto body = read_chunked_body(
      std::string(bytes.substr(0, bytes.size() / 2)),
      [rest](char* buffer, std::size_t capacity) -> korvalen::Result<std::size_t, int> {
        const std::size_t count = std::min<std::size_t>({capacity, 7, rest->size()});
        std::memcpy(buffer, rest->data(), count);
        rest->erase(0, count);
        return count;
      });
  if (body) require(body->size() <= kRelayedAnswerLimit);
  if (auto scrubbed = scrub_configs_body(bytes)) {
    const auto object = nlohmann::json::parse(*scrubbed);
    require(object.is_object() && !object.contains("secret") &&
            !object.contains("external-controller"));
  }
  return 0;
}
