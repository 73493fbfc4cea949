#pragma once

// Work that a caller runs beside its own while it waits on something else (the core's answer to
// a reload): started on a thread of its own, and the caller waits for its result (get()) before it
// goes on. When no thread can be started the work runs at that get() instead, so nothing is lost
// but the overlap. An exception the work throws comes out of the future's get() on the caller's
// thread.

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace korvalen::desktop {

template <typename Work>
auto start_beside(Work&& work) -> std::future<std::invoke_result_t<Work>> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<Work>(work));
  }
}

}  // namespace korvalen::desktop
