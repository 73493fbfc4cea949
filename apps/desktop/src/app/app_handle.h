#pragma once

// The running application as commands and background threads reach it: its managed states,
// each registered once and then found by type. A lookup before registration finds nothing.
//
// The application is owned through a shared handle (std::shared_ptr<App>): a thread that may
// outlive the call that started it keeps a handle() of its own, so that the application and
// every state registered in it live at least as long as the thread.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace korvalen::desktop {

class App : public std::enable_shared_from_this<App> {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers `state` as the managed state of its type. A state already registered stays and
  // the new one is dropped: false.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // A shared handle of this application; it must be owned by one (std::bad_weak_ptr otherwise).
  std::shared_ptr<App> handle() { return shared_from_this(); }

  // The registered state of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
};

}  // namespace korvalen::desktop
