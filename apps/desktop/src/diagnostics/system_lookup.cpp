/*
 * Runs a blocking host lookup on a detached thread and waits for its answer only up to a deadline.
 * The caller claims an atomic flag before starting the thread, and the thread clears it once the
 * lookup has returned; the answer travels back through a promise both sides share. A caller that
 * gives up leaves the flag set, so later calls are turned away until that lookup ends.
 */
#include "diagnostics/system_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "app/panic_log.h"

namespace korvalen::desktop {
namespace {

std::atomic<bool> os_lookup_in_flight{false};

std::string address_text(const sockaddr* address) {
  // The zero fill makes an address of any other family come out as empty text, which resolve_now
  // skips.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  return text;
}

SystemLookup resolve_now(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  SystemLookup result;
  if (code != 0) {
    result.outcome = SystemLookup::Outcome::Failed;
    result.code = code;
    result.text = std::string(::gai_strerror(code)) + " (gai error " + std::to_string(code) + ")";
    return result;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::string text = address_text(entry->ai_addr);
    if (!text.empty()) result.addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

bool system_lookup_in_flight() { return os_lookup_in_flight.load(std::memory_order_acquire); }

SystemLookup lookup_system_resolver(const std::string& host, std::chrono::milliseconds deadline) {
  bool expected = false;
  if (!os_lookup_in_flight.compare_exchange_strong(expected, true)) {
    return {SystemLookup::Outcome::Unavailable, {}, 0, {}};
  }
  // Shared, because after a timeout the thread still delivers into the promise when this call has
  // already returned; the late answer is then discarded.
  auto answer = std::make_shared<std::promise<SystemLookup>>();
  std::future<SystemLookup> pending = answer->get_future();
  try {
    spawn_thread("system-lookup", [host, answer] {
      answer->set_value(resolve_now(host));
      os_lookup_in_flight.store(false, std::memory_order_release);
    }).detach();
  } catch (const std::system_error& error) {
    // No thread will ever clear the flag for us: clear it here, or every later lookup would
    // answer "unavailable" for the rest of the process.
    os_lookup_in_flight.store(false, std::memory_order_release);
    return {SystemLookup::Outcome::NoThread, {}, 0, error.what()};
  }
  // A future taken from a promise does not block when destroyed, unlike one from std::async, so
  // giving up here really returns at once.
  if (pending.wait_for(deadline) != std::future_status::ready) {
    return {SystemLookup::Outcome::TimedOut, {}, 0, {}};
  }
  return pending.get();
}

}  // namespace korvalen::desktop
