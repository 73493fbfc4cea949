#pragma once

// Batched node delay tests: a batch belongs to one core process and one configuration revision;
// once either changes (or the batch is closed or replaced) its remaining probes answer
// "cancelled". Ten probes run at once across the program; a batch lasts at most 120 s and
// admits at most 4096 nodes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/command_args.h"
#include "app/guarded.h"
#include "controller/controller_client.h"

namespace korvalen::desktop {

class AppState;

struct NodeDelayContext {
  std::uint64_t revision = 0;
  std::uint32_t pid = 0;
  bool operator==(const NodeDelayContext&) const = default;
};

struct NodeDelayBatch {
  std::string id;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<Guarded<std::unordered_set<std::string>>> results;
  std::uint64_t revision = 0;
  std::uint32_t pid = 0;
  std::uint64_t max_nodes = 1;
};

enum class DelayClass { Ok, Timeout, Failed, Controller, Cancelled, Skipped };

struct NodeDelayResult {
  DelayClass result_class = DelayClass::Cancelled;
  std::optional<std::uint64_t> delay_ms;
  bool reviewed = false;
  std::string target;
  std::uint64_t tested_at_ms = 0;
  std::uint8_t sample_count = 0;
  std::string detail;
};

// One probe's outcome: a delay, or a failure class with its detail.
struct DelayOutcome {
  DelayClass kind = DelayClass::Ok;
  std::uint64_t delay_ms = 0;
  std::string detail;
};

// Seconds a batch of `node_count` nodes may take: 14 per started ten, at most 120.
std::uint64_t delay_budget_seconds(std::uint64_t node_count);

std::optional<NodeDelayContext> current_node_delay_context(AppState& state);

// Opens a batch: {"id", "budgetMs"}, or null.
CommandValue begin_node_delay_test(AppState& state, const NodeDelayContext& context,
                                   std::uint64_t node_count);
void end_node_delay_test(AppState& state, const std::string& task_id);

NodeDelayResult test_node_delay_structured(AppState& state, const std::string& task_id,
                                           const std::string& node);

// What the engine is asked to spend on one test when the request waits `request_timeout` for
// its answer: at most 5 s, and 2 s less than the request waits.
std::chrono::milliseconds engine_delay_timeout(std::chrono::milliseconds request_timeout);

// The controller's delay test of `node` against `url`, the request bounded by `timeout` and the
// engine's test by engine_delay_timeout(timeout).
DelayOutcome controller_proxy_delay(const ControllerEndpoint& endpoint, const std::string& node,
                                    const std::string& url, std::chrono::milliseconds timeout);

CommandValue serialize_delay_result(const NodeDelayResult& result);
Result<NodeDelayContext, CommandFailure> read_delay_context(CommandArgs& args);

}  // namespace korvalen::desktop
