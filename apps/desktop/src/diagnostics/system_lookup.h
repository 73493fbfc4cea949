#pragma once

// A lookup through the system resolver (getaddrinfo) with a deadline. getaddrinfo cannot be
// cancelled, so it runs on a thread of its own that may outlive the caller's wait; at most one
// such thread exists in the process, and while it is still blocked every new lookup is answered
// "unavailable" at once instead of piling up threads.

#include <chrono>
#include <string>
#include <vector>

namespace korvalen::desktop {

inline constexpr std::chrono::seconds kSystemLookupDeadline{5};

struct SystemLookup {
  enum class Outcome {
    Addresses,    // `addresses` holds what the resolver gave (possibly nothing)
    Failed,       // the resolver's error: `code` and `text`
    TimedOut,     // no answer by the deadline
    Unavailable,  // an earlier lookup is still blocked in the resolver
    NoThread,     // the lookup thread could not be started: `text`
  };
  Outcome outcome = Outcome::Addresses;
  std::vector<std::string> addresses;  // canonical IP texts, in resolver order, repeats kept
  int code = 0;                        // getaddrinfo's code for Failed
  std::string text;                    // "{message} (gai error {code})", or the thread error
};

// Resolves `host` (no service, any family, stream sockets), waiting at most `deadline`.
SystemLookup lookup_system_resolver(const std::string& host,
                                    std::chrono::milliseconds deadline = kSystemLookupDeadline);

// True while a lookup thread is still blocked in the resolver.
bool system_lookup_in_flight();

}  // namespace korvalen::desktop
