#include "app/command_dispatcher.h"

#include "app/freed_memory.h"
#include "app/panic_log.h"
#include "config/command_permissions.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kAbnormalEnd{"Command {} ended abnormally: {}", "命令 {} 异常结束：{}"};

std::string to_json_text(const CommandValue& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<json::Value, CommandFailure> parse_arguments(std::string_view command,
                                                    std::string_view text) {
  if (text.empty()) {
    json::Value empty;
    empty.kind = json::ValueKind::Object;
    return empty;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return unexpected(CommandFailure::text(text::format_text(
        "invalid args for command `{}`: {}", {command, parsed.error().to_string()})));
  }
  return std::move(parsed).value();
}

// A reply callback that throws must not take the dispatcher thread down with it.
void settle(CommandCall& call, CommandReply reply) {
  if (!call.reply) return;
  try {
    call.reply(std::move(reply));
  } catch (...) {
    log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
  }
}

}  // namespace

namespace {

constexpr std::string_view kPlatformPrefix = "plugin:";

// A platform command ("plugin:{plugin}|{command}") goes through the window grants first. None of
// the shell's plugins takes calls through the command bridge (events and the version have calls
// of their own on the bridge), so one that the grants let through finds no plugin.
std::string platform_command_refusal(const CommandCall& call) {
  static const CommandAuthority authority = build_command_authority();
  const CallOrigin origin{call.origin == CommandOrigin::Local, {}};
  const auto checked =
      check_command(authority, call.name, origin, call.window_label, call.window_label);
  if (!checked) return checked.error();
  const std::string_view rest = std::string_view(call.name).substr(kPlatformPrefix.size());
  return text::format_text("plugin {} not found", {rest.substr(0, rest.find('|'))});
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return text::format_text("Command {} not found", {name});
}

CommandDispatcher::CommandDispatcher(App& app, BlockingPool::Options pool_options)
    : app_(app), pool_(pool_options) {
  dispatcher_thread_ = spawn_thread("command-dispatcher", [this] { run_dispatcher_thread(); });
}

CommandDispatcher::~CommandDispatcher() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  dispatcher_thread_.join();
}

bool CommandDispatcher::register_command(std::string_view name, CommandHandler handler) {
  const std::optional<CommandSpec> spec = find_command(name);
  if (!spec) return false;
  std::unique_lock lock(handlers_mutex_);
  handlers_.insert_or_assign(std::string(name), Registered{spec->mode, std::move(handler)});
  return true;
}

void CommandDispatcher::submit(CommandCall call) {
  // The application's own commands come only from its own pages; no grant covers them for a
  // page from anywhere else.
  if (call.origin == CommandOrigin::Remote) {
    settle(call, {false, to_json_text(command_not_allowed_text(call.name))});
    return;
  }
  if (call.name.starts_with(kPlatformPrefix)) {
    settle(call, {false, to_json_text(platform_command_refusal(call))});
    return;
  }
  if (invoke(call)) return;
  settle(call, {false, to_json_text(command_not_found_text(call.name))});
}

bool CommandDispatcher::invoke(CommandCall& call) {
  Registered registered;
  {
    std::shared_lock lock(handlers_mutex_);
    const auto found = handlers_.find(call.name);
    if (found == handlers_.end()) return false;
    registered = found->second;
  }
  call_began();
  if (registered.mode == CommandMode::Sync) {
    {
      std::lock_guard lock(queue_mutex_);
      sync_queue_.emplace_back(std::move(call), std::move(registered.handler));
    }
    queue_ready_.notify_one();
    return true;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  auto taken = pool_.submit([this, shared, handler = std::move(registered.handler)] {
    run_call(*shared, handler);
    call_ended();
  });
  if (!taken) {
    call_ended();
    // The call is answered, and the program goes on: a thread the system refuses is no reason
    // to end it.
    const PanicInfo info =
        describe_panic(std::make_exception_ptr(Panic(taken.error(), SourceLocation::current())),
                       SourceLocation::current());
    log_panic(info);
    settle(*shared,
           {false, to_json_text(text::format(kAbnormalEnd, {shared->name, info.message}))});
  }
  return true;
}

void CommandDispatcher::run_dispatcher_thread() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_ready_.wait(lock, [&] { return stopping_ || !sync_queue_.empty(); });
    if (sync_queue_.empty()) return;
    auto [call, handler] = std::move(sync_queue_.front());
    sync_queue_.pop_front();
    lock.unlock();
    run_call(call, handler);
    call_ended();
    lock.lock();
  }
}

void CommandDispatcher::call_began() { calls_under_way_.fetch_add(1); }

// After the call's own objects are gone: its answer's whole tree and whatever it read.
void CommandDispatcher::call_ended() {
  freed_memory().after_work(calls_under_way_.fetch_sub(1) > 1);
}

void CommandDispatcher::run_call(CommandCall& call, const CommandHandler& handler) {
  CommandReply reply{false, {}};
  try {
    auto arguments = parse_arguments(call.name, call.arguments);
    if (!arguments) {
      reply.json = to_json_text(arguments.error().value);
    } else {
      CommandArgs args(call.name, std::move(arguments).value());
      CommandContext context{app_, call.name, call.window_label, call.window.get()};
      CommandResult result = handler(context, args);
      reply.ok = result.has_value();
      reply.json = to_json_text(reply.ok ? result.value() : result.error().value);
    }
  } catch (...) {
    const PanicInfo info = describe_panic(std::current_exception(), SourceLocation::current());
    log_panic(info);
    reply = {false, to_json_text(text::format(kAbnormalEnd, {call.name, info.message}))};
  }
  settle(call, std::move(reply));
}

}  // namespace korvalen::desktop
