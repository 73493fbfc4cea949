/*
 * Connects the Nodes page's commands to the functions that do the work. Handlers read their
 * arguments, get the shared AppState, call into the proxy group, node delay or site test code, and
 * turn the outcome into a command value or a text failure. Selection changes go through
 * run_across_restart, which may repeat them after a core restart. Delay batches follow a fixed
 * order: proxies_test_snapshot supplies the context, begin_node_delay_test turns it into a task
 * id, and the test and end commands use that id.
 */
#include "commands/proxies/proxies_commands.h"

#include "app/app_state.h"
#include "commands/proxies/node_delay.h"
#include "commands/proxies/proxy_groups.h"
#include "engine/engine_manager.h"
#include "network/site_tests.h"

namespace korvalen::desktop {
namespace {

Result<std::shared_ptr<AppState>, CommandFailure> app_state_of(const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

// Success without a value becomes null; an error string becomes the failure's text.
CommandResult answer_of(Result<void, std::string> outcome) {
  if (!outcome) return unexpected(CommandFailure::text(std::move(outcome).error()));
  return nullptr;
}

CommandResult proxies_snapshot(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  auto groups = parse_proxies_snapshot(*state);
  if (!groups) return unexpected(CommandFailure::text(std::move(groups).error()));
  return serialize_groups(*groups);
}

CommandResult select_proxy(CommandContext& context, CommandArgs& args) {
  const auto group = KV_TRY(args.required<std::string>("group"));
  const auto name = KV_TRY(args.required<std::string>("name"));
  const auto state = KV_TRY(app_state_of(context));
  // The operation may run twice, so it captures the arguments by reference and must not consume
  // them. Each run takes the selection lock and looks up the endpoint anew.
  return answer_of(run_across_restart(
      *state, [&] { return select_group_node(*state, group, name); }));
}

CommandResult reset_proxy_selection(CommandContext& context, CommandArgs& args) {
  const auto group = KV_TRY(args.required<std::string>("group"));
  const auto state = KV_TRY(app_state_of(context));
  return answer_of(
      run_across_restart(*state, [&] { return reset_group_selection(*state, group); }));
}

CommandResult group_delay(CommandContext& context, CommandArgs& args) {
  const auto group = KV_TRY(args.required<std::string>("group"));
  const auto state = KV_TRY(app_state_of(context));
  auto delays = test_group_delay(*state, group);
  if (!delays) return unexpected(CommandFailure::text(std::move(delays).error()));
  return std::move(*delays);
}

CommandResult proxies_test_snapshot(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  // The context is read on both sides of the snapshot. Equal values tie the groups to one revision
  // and process, so a batch opened with this context tests the nodes that were listed.
  const auto before = current_node_delay_context(*state);
  if (!before) return nullptr;
  auto groups = parse_proxies_snapshot(*state);
  const auto after = current_node_delay_context(*state);
  // Checked before the snapshot's own error: when the core restarts during the read, the caller
  // gets null instead of a connection failure.
  if (!after || *after != *before) return nullptr;
  if (!groups) return unexpected(CommandFailure::text(std::move(groups).error()));
  CommandValue answer;
  answer["context"] = {{"revision", before->revision}, {"pid", before->pid}};
  answer["groups"] = serialize_groups(*groups);
  return answer;
}

// A refused batch is a null answer, not a command failure; failures come from unreadable arguments
// or a missing state.
CommandResult begin_delay_test(CommandContext& context, CommandArgs& args) {
  const NodeDelayContext delay_context = KV_TRY(read_delay_context(args));
  const auto node_count = KV_TRY(args.required<std::uint64_t>("nodeCount"));
  const auto state = KV_TRY(app_state_of(context));
  return begin_node_delay_test(*state, delay_context, node_count);
}

CommandResult node_delay(CommandContext& context, CommandArgs& args) {
  const auto task = KV_TRY(args.required<std::string>("taskId"));
  const auto node = KV_TRY(args.required<std::string>("node"));
  const auto state = KV_TRY(app_state_of(context));
  // Cancelled, skipped and failed tests are successful commands whose class tells them apart.
  return serialize_delay_result(test_node_delay_structured(*state, task, node));
}

CommandResult end_delay_test(CommandContext& context, CommandArgs& args) {
  const auto task = KV_TRY(args.required<std::string>("taskId"));
  const auto state = KV_TRY(app_state_of(context));
  end_node_delay_test(*state, task);
  // Answers null whether or not the id still named the open batch, so closing twice does no harm.
  return nullptr;
}

CommandResult test_site(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(app_state_of(context));
  // The port is copied and the store released at the end of this statement, before the site test
  // runs.
  const std::uint16_t port = state->store.lock()->handle.store.engine.mixed_port;
  const auto manager = state->engine_manager_handle();
  // Without a manager the core counts as not running, and the phase is not asked for.
  const bool running = manager && core_state(*manager).phase == CoreState::Phase::Running;
  auto result = run_site_test(id, port, running);
  if (!result) return unexpected(CommandFailure::text(std::move(result).error()));
  return serialize_site_result(*result);
}

// Answers null without reading arguments or state, so a caller of this name still gets a valid
// answer.
CommandResult sysproxy_fault_evidence(CommandContext&, CommandArgs&) { return nullptr; }

}  // namespace

// The strings are the names callers use and can differ from the handlers: group_delay answers to
// test_group_delay, and node_delay to test_node_delay_structured.
void register_proxies_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("proxies_snapshot", proxies_snapshot);
  dispatcher.register_command("select_proxy", select_proxy);
  dispatcher.register_command("reset_proxy_selection", reset_proxy_selection);
  dispatcher.register_command("test_group_delay", group_delay);
  dispatcher.register_command("proxies_test_snapshot", proxies_test_snapshot);
  dispatcher.register_command("begin_node_delay_test", begin_delay_test);
  dispatcher.register_command("test_node_delay_structured", node_delay);
  dispatcher.register_command("end_node_delay_test", end_delay_test);
  dispatcher.register_command("test_site", test_site);
  dispatcher.register_command("sysproxy_fault_evidence", sysproxy_fault_evidence);
}

}  // namespace korvalen::desktop
