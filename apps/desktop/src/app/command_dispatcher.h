#pragma once

// The UI command dispatcher. Calls leave the window's thread at once: synchronous commands run
// in arrival order on one dispatcher thread, deferred ones on the elastic worker pool; the reply
// callback is invoked exactly once from whichever thread finished the call (the window shell
// posts it back to its own thread). When the last call under way has ended, what the calls freed
// is given back to the system (app/freed_memory.h).
//
// Every subsystem registers the handlers of its own commands from the fixed command table. A
// name outside the table, or one that nobody registered, is answered "Command {} not found".
// An exception escaping a handler is a panic: it is logged to panic.log and the call is
// answered with a text; the dispatcher carries on.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "app/app_handle.h"
#include "app/blocking_pool.h"
#include "app/command_args.h"
#include "app/command_table.h"

namespace korvalen::desktop {

// The window that made a call, for the few commands that act on it. Implemented by the window
// shell; sizes in physical pixels unless named logical.
class CommandWindow {
 public:
  struct Size {
    double width;
    double height;
  };
  struct Monitor {
    double work_area_height;  // physical pixels, without the task bar
    double scale_factor;
  };

  virtual ~CommandWindow() = default;
  virtual std::optional<Size> inner_size() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual bool set_inner_size_logical(Size size) = 0;
};

// Where the calling page came from: the application's own embedded content, or elsewhere.
enum class CommandOrigin { Local, Remote };

struct CommandReply {
  bool ok;
  std::string json;  // the JSON text of the answer or of the error value
};

struct CommandCall {
  std::string name;
  std::string window_label;               // "main" or "notifications"
  std::shared_ptr<CommandWindow> window;  // may be null where no window can be reached
  std::string arguments;                  // the JSON text of the arguments object; empty means {}
  std::function<void(CommandReply)> reply;
  CommandOrigin origin = CommandOrigin::Local;
};

struct CommandContext {
  App& app;
  std::string_view command;
  const std::string& window_label;
  CommandWindow* window;
};

using CommandHandler = std::function<CommandResult(CommandContext&, CommandArgs&)>;

class CommandDispatcher {
 public:
  explicit CommandDispatcher(App& app, BlockingPool::Options pool_options = {});
  // Answers the synchronous calls already queued, then finishes the deferred ones.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Installs the handler of a command of the table; false (nothing installed) for a name the
  // table does not have. A later registration of the same name replaces the earlier one.
  bool register_command(std::string_view name, CommandHandler handler);

  // The shell's entry: refuses an application command from a page that is not ours with
  // "Command {} not allowed by ACL", otherwise dispatches, and answers a call that nothing
  // handles with "Command {} not found".
  void submit(CommandCall call);

  // Dispatches one call; false when no registered command has the name (the call is dropped
  // unanswered, for the caller to reject).
  bool invoke(CommandCall& call);

 private:
  struct Registered {
    CommandMode mode;
    CommandHandler handler;
  };
  void run_dispatcher_thread();
  void run_call(CommandCall& call, const CommandHandler& handler);
  // A call accepted and not yet ended, and one that ended.
  void call_began();
  void call_ended();

  App& app_;
  mutable std::shared_mutex handlers_mutex_;
  std::unordered_map<std::string, Registered> handlers_;  // guarded by handlers_mutex_

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::pair<CommandCall, CommandHandler>> sync_queue_;  // guarded by queue_mutex_
  bool stopping_ = false;                                          // guarded by queue_mutex_

  std::atomic<std::size_t> calls_under_way_{0};
  BlockingPool pool_;
  std::thread dispatcher_thread_;
};

// "Command {} not found" with the name as received.
std::string command_not_found_text(std::string_view name);

}  // namespace korvalen::desktop

namespace korvalen::desktop {

// The managed state of type T for a command, or the failure that names the missing state and
// the command.
template <typename T>
Result<std::shared_ptr<T>, CommandFailure> require_state(const CommandContext& context,
                                                         std::string_view state_name) {
  std::shared_ptr<T> state = context.app.template state<T>();
  if (state) return state;
  return unexpected(CommandFailure::text("state " + std::string(state_name) +
                                         " is not registered yet; command " +
                                         std::string(context.command) + " cannot run"));
}

}  // namespace korvalen::desktop
