/*
 * Reads the engine's proxy groups through its controller, orders them as the profile does, and
 * changes or tests them. A snapshot joins the /proxies answer with the group order from the active
 * profile's YAML, which is cached for the content read last. Selecting and resetting hold the
 * state's selection lock across their requests and tell the windows once the engine has accepted.
 * run_across_restart wraps such operations and repeats one that failed because the core was
 * restarting. Group tests return delays by name, or explain an empty answer from a group that was
 * already testing itself.
 */
#include "commands/proxies/proxy_groups.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "app/app_state.h"
#include "app/guarded.h"
#include "controller/controller_client.h"
#include "controller/outbound_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_text.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

// Returns a pointer into the given object, valid only as long as that object lives; null covers
// both a missing key and a value that is not a string.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->string : nullptr;
}

// A missing type is not left out: such a group stays in the snapshot with an empty kind.
bool is_left_out_kind(const std::string* type) {
  return type && (*type == "Pass" || *type == "Direct" || *type == "Reject" ||
                  *type == "Compatible");
}

std::string client_error(const platform::HttpFailure& failure) {
  if (!failure.detail.empty()) return failure.detail;
  return std::string(platform::http_failure_kind_name(failure.kind));
}

// The client's text for an answer it turns into an error.
std::string status_error(const platform::HttpRequest& request, int status) {
  return request.url + ": status code " + std::to_string(status);
}

std::string proxy_path(const std::string& name) { return encode_path_segments({"proxies", name}); }

// Both engines write their answers with bytes that are not UTF-8 replaced by U+FFFD, and so do
// we when a relay passes such bytes on: a node or group named so in the profile is shown with
// U+FFFD, and the engine, which holds the original bytes, knows no proxy of the shown name.
bool may_be_replaced_name(std::string_view name) { return name.find("\uFFFD") != name.npos; }

std::string unreachable_name_error(const std::string& name) {
  return text::format(
      {"Cannot select \"{}\": the core holds this name with bytes that are not UTF-8 (shown as "
       "\uFFFD) and finds no proxy under the shown name; rename it in the profile or its provider",
       "无法选择“{}”：内核中的该名称含有非 UTF-8 字节（显示为 \uFFFD），按显示的名称找不到它；"
       "请在配置或其订阅源中为其改名"},
      {name});
}

// `answer`, or the error above when `name` may have come back replaced and the engine knows no
// proxy of that name.
Result<json::Value, std::string> naming(Result<json::Value, std::string> answer,
                                        const std::string& name) {
  // The engine's reason may follow the status.
  const auto not_found = [](const std::string& error) {
    // Matches the status at the very end or followed by a colon and a reason, so a longer number
    // such as 4040 is not taken for 404.
    return error.ends_with(": HTTP 404") || error.find(": HTTP 404: ") != std::string::npos;
  };
  // All three conditions are needed: for an ordinary name, or for another error such as a refused
  // connection, the original text is the useful one.
  if (!answer && may_be_replaced_name(name) && not_found(answer.error())) {
    return korvalen::unexpected(unreachable_name_error(name));
  }
  return answer;
}

// Call this only after the engine has accepted a change, since it tells all windows that the
// selection is different; the event carries no data, just null.
void announce_selection(AppState& state) {
  emit_to_all_windows(state.app, kSelectionChangedEvent, "null");
}

constexpr std::size_t kListedMembers = 20;

// "A 12 ms, B no delay" for the members of `group`, at most kListedMembers of them.
std::string current_member_delays(const json::Value& proxies, const json::Value& all) {
  std::vector<std::string> listed;
  std::size_t members = 0;
  for (const json::Value& member : all.items) {
    if (!member.is_string()) continue;
    // Counting goes on past the limit so that the remainder can be named: with 23 members, 20 are
    // listed and the text ends in "and 3 more". Members that are not strings are not counted.
    if (++members > kListedMembers) continue;
    const json::Value* entry = proxies.find(member.string);
    const auto delay = entry ? parse_delay_history(*entry) : std::nullopt;
    // A member without its own entry, or without a usable delay history, is listed as having no
    // delay.
    listed.push_back(delay ? text::format_text("{} {} ms", {member.string, std::to_string(*delay)})
                           : text::format({"{} no delay", "{} 无延迟"}, {member.string}));
  }
  if (listed.empty()) return text::pick({"none", "无"});
  std::string joined;
  for (const std::string& item : listed) {
    if (!joined.empty()) joined += text::pick({", ", "，"});
    joined += item;
  }
  if (members > kListedMembers) {
    joined += text::format({" and {} more", " 等另外 {} 个"},
                           {std::to_string(members - kListedMembers)});
  }
  return joined;
}

// Why an automatic group's test came back without a single result: sing-box answers so while
// the group runs its own test (it tests itself on its interval and at start), and runs no second
// one meanwhile. None for any other group, or when the group cannot be read.
std::optional<std::string> recently_tested_group(const ControllerEndpoint& endpoint,
                                                 const std::string& group) {
  // Makes a fresh read of all proxies, because the members' delays are in their own entries and
  // not in the group's.
  auto answer = controller_get_json(LoopbackControllerClient(endpoint, kStateReadAgent), "/proxies");
  const json::Value* proxies = answer && answer->is_object() ? answer->find("proxies") : nullptr;
  if (!proxies || !proxies->is_object()) return std::nullopt;
  const json::Value* entry = proxies->find(group);
  if (!entry || !entry->is_object()) return std::nullopt;
  const std::string* type = text_member(*entry, "type");
  const json::Value* all = entry->find("all");
  // Other group types give none, so the caller then returns the empty result as it is.
  if (!type || *type != "URLTest" || !all || !all->is_array()) return std::nullopt;
  return text::format({"{} tested itself moments ago, and the engine runs no second test "
                       "meanwhile; current delays: {}",
                       "{} 刚刚自行完成测速，引擎在此期间不会再测一次；当前延迟：{}"},
                      {group, current_member_delays(*proxies, *all)});
}

// The group order of the profile content read last. A big profile's YAML takes longer to read
// than all the rest of a snapshot, and the Nodes page asks for one every 5 s; the content is
// known again by its length and hash, and any other content is read.
struct ReadGroupOrder {
  std::size_t content_size = 0;
  std::size_t content_hash = 0;
  std::vector<std::string> order;
};

// The static is created on the first call and shared by all threads, so reach its content only
// through the lock.
Guarded<std::optional<ReadGroupOrder>>& read_group_order() {
  static Guarded<std::optional<ReadGroupOrder>> read;
  return read;
}

std::vector<std::string> group_order_of(std::string_view content) {
  const std::size_t hash = std::hash<std::string_view>{}(content);
  {
    // This inner scope releases the cache before the YAML is read. Two callers with new content
    // may therefore both parse it; each gets a correct order, and the later store stays in the
    // cache.
    const auto read = read_group_order().lock();
    if (*read && (*read)->content_size == content.size() && (*read)->content_hash == hash) {
      return (*read)->order;
    }
  }
  // Content that cannot be read gives an empty order, which is cached as well, so broken YAML is
  // not parsed again at each snapshot.
  std::vector<std::string> order = profile_group_order(content);
  *read_group_order().lock() = ReadGroupOrder{content.size(), hash, order};
  return order;
}

}  // namespace

// Collects the names under proxy-groups in the order they are written. Unreadable YAML or an
// unexpected shape yields an empty list instead of an error, and the groups are then sorted by
// name. Tags are stripped at each level, so a tagged node is treated like a plain one.
std::vector<std::string> profile_group_order(std::string_view content) {
  std::vector<std::string> order;
  auto document = yaml::read_yaml(content, yaml::kConfigReadLimits);
  if (!document) return order;
  const yaml::Node& root = document->untagged();
  if (!root.is_mapping()) return order;
  const yaml::Node* groups = root.find("proxy-groups");
  if (!groups || !groups->untagged().is_sequence()) return order;
  for (const yaml::Node& item : groups->untagged().items()) {
    const yaml::Node& group = item.untagged();
    if (!group.is_mapping()) continue;
    const yaml::Node* name = group.find("name");
    if (name && name->untagged().is_string()) order.push_back(name->untagged().as_string());
  }
  return order;
}

// For sing-box only a Selector can be switched by hand; for the other engine the automatic URLTest
// and Fallback groups also take a choice. The comparison is by exact, case-sensitive kind.
bool engine_takes_selection(store::EngineKind engine, std::string_view kind) {
  if (engine == store::EngineKind::SingBox) return kind == "Selector";
  return kind == "Selector" || kind == "URLTest" || kind == "Fallback";
}

// Treats an entry as a group when it has an "all" array; plain nodes lack one and are passed over.
// Members are looked up among the same entries, which lets a group appear as a member of another.
std::vector<TestGroup> groups_of_proxies(const json::Value& proxies,
                                         const std::vector<std::string>& order,
                                         store::EngineKind engine) {
  std::vector<TestGroup> groups;
  for (const json::Member& entry : proxies.members) {
    const json::Value& value = entry.value;
    if (!value.is_object()) continue;
    const json::Value* all = value.find("all");
    if (!all || !all->is_array()) continue;
    const std::string* type = text_member(value, "type");
    if (is_left_out_kind(type)) continue;
    TestGroup group{entry.key, type ? *type : "", std::nullopt, std::nullopt, {}, false};
    group.selectable = engine_takes_selection(engine, group.kind);
    if (const std::string* now = text_member(value, "now")) group.now = *now;
    // An empty "fixed" means that no member is pinned, so it becomes no value, the same as a
    // missing field.
    if (const std::string* fixed = text_member(value, "fixed"); fixed && !fixed->empty()) {
      group.fixed = *fixed;
    }
    for (const json::Value& member : all->items) {
      if (!member.is_string()) continue;
      // These defaults remain when the member has no entry of its own: it is still listed, with an
      // empty kind, as alive and without a delay.
      TestNode node{member.string, "", true, std::nullopt};
      if (const json::Value* own = proxies.find(member.string)) {
        node.delay_ms = parse_delay_history(*own);
        if (own->is_object()) {
          if (const std::string* kind = text_member(*own, "type")) node.kind = *kind;
          const json::Value* alive = own->find("alive");
          if (alive && alive->kind == json::ValueKind::Bool) node.alive = alive->boolean;
        }
      }
      group.nodes.push_back(std::move(node));
    }
    groups.push_back(std::move(group));
  }
  // A name missing from the order gets order.size(), one past the last listed rank, and so sorts
  // behind the listed groups.
  const auto rank = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  // With the order B, A and the groups A, C, GLOBAL, B the result is B, A, C, GLOBAL. Equal ranks,
  // as among unlisted groups, fall back to the name.
  std::stable_sort(groups.begin(), groups.end(), [&](const TestGroup& a, const TestGroup& b) {
    const bool a_global = a.name == "GLOBAL";
    const bool b_global = b.name == "GLOBAL";
    // When exactly one of the two is GLOBAL, the other comes first; this puts GLOBAL last even if
    // the profile lists it.
    if (a_global != b_global) return b_global;
    const std::size_t a_rank = rank(a.name);
    const std::size_t b_rank = rank(b.name);
    if (a_rank != b_rank) return a_rank < b_rank;
    return a.name < b.name;
  });
  return groups;
}

Result<std::vector<TestGroup>, std::string> parse_proxies_snapshot(AppState& state) {
  const ControllerEndpoint endpoint = KV_TRY(running_controller_endpoint(state));
  const json::Value answer =
      KV_TRY(controller_get_json(LoopbackControllerClient(endpoint, kStateReadAgent), "/proxies"));
  const json::Value* proxies = answer.is_object() ? answer.find("proxies") : nullptr;
  if (!proxies || !proxies->is_object()) {
    return korvalen::unexpected(std::string("malformed /proxies"));
  }
  std::vector<std::string> order;
  store::EngineKind engine = store::EngineKind::Mihomo;
  {
    // Taken only after the controller has answered, so the store is not locked during the request.
    // It stays locked while group_order_of reads the content, which is viewed in place and not
    // copied.
    const auto live = state.store.lock();
    const store::StoreSchema& store = live->handle.store;
    engine = store.engine.engine;
    // With no active profile, or an id that no longer matches one, the order stays empty and the
    // groups sort by name.
    if (store.active_profile) {
      if (const store::Profile* profile = store::find_profile(store.profiles, *store.active_profile)) {
        order = group_order_of(profile->content);
      }
    }
  }
  return groups_of_proxies(*proxies, order, engine);
}

CommandValue serialize_groups(const std::vector<TestGroup>& groups) {
  CommandValue list = CommandValue::array();
  for (const TestGroup& group : groups) {
    CommandValue item;
    item["name"] = group.name;
    item["kind"] = group.kind;
    // Absent optionals are written as null, so each group and node has the same set of keys.
    item["now"] = group.now ? CommandValue(*group.now) : CommandValue();
    item["fixed"] = group.fixed ? CommandValue(*group.fixed) : CommandValue();
    CommandValue nodes = CommandValue::array();
    for (const TestNode& node : group.nodes) {
      CommandValue entry;
      entry["name"] = node.name;
      entry["kind"] = node.kind;
      entry["alive"] = node.alive;
      entry["delay_ms"] = node.delay_ms ? CommandValue(*node.delay_ms) : CommandValue();
      nodes.push_back(std::move(entry));
    }
    item["nodes"] = std::move(nodes);
    item["selectable"] = group.selectable;
    list.push_back(std::move(item));
  }
  return list;
}

// Removes the pinned member of an automatic group. The current state is read first because only a
// URLTest group that reports a "fixed" text supports this; other groups get an error and no DELETE
// is sent.
Result<void, std::string> restore_auto_selection(const ControllerEndpoint& endpoint,
                                                 const std::string& group) {
  const std::string path = proxy_path(group);
  const json::Value answer = KV_TRY(controller_get_json(endpoint, path));
  const std::string* type = answer.is_object() ? text_member(answer, "type") : nullptr;
  const std::string* fixed = answer.is_object() ? text_member(answer, "fixed") : nullptr;
  if (!type || *type != "URLTest" || !fixed) {
    return korvalen::unexpected(
        std::string("this group does not support restoring automatic selection"));
  }
  // Nothing is pinned, so the group already selects automatically and this counts as success.
  if (fixed->empty()) return {};
  const platform::HttpRequest request = new_controller_request(endpoint, "DELETE", path);
  const auto sent = send_controller_request(request);
  if (!sent) return korvalen::unexpected("restore automatic selection: " + client_error(sent.error()));
  if (sent->status >= 400) {
    return korvalen::unexpected(with_engine_message(
        "restore automatic selection: " + status_error(request, sent->status), sent->body));
  }
  return {};
}

Result<void, std::string> select_group_node(AppState& state, const std::string& group,
                                            const std::string& node) {
  // Held until the return, so the membership check, the unpinning and the PUT of one selection
  // cannot mix with those of another selection or reset.
  const auto selecting = state.selection_lock.lock();
  const ControllerEndpoint endpoint = KV_TRY(running_controller_endpoint(state));
  const json::Value answer = KV_TRY(naming(controller_get_json(endpoint, proxy_path(group)), group));
  const json::Value* all = answer.is_object() ? answer.find("all") : nullptr;
  // Membership is checked here first, so a node outside the group gets a plain message and the
  // engine receives no change.
  const bool member = all && all->is_array() &&
                      std::any_of(all->items.begin(), all->items.end(), [&](const json::Value& v) {
                        return v.is_string() && v.string == node;
                      });
  if (!member) return korvalen::unexpected(std::string("node is not a member of this group"));
  // When a Selector is pointed at an automatic group that is itself pinned, the pin is removed
  // first. If Main selects Auto while Auto is fixed on B, Auto is restored with a DELETE and then
  // Main is set with a PUT; otherwise choosing Auto would keep using B. If the restore fails, the
  // selection ends there and Main is unchanged.
  if (const std::string* type = text_member(answer, "type"); type && *type == "Selector") {
    const json::Value inner = KV_TRY(naming(controller_get_json(endpoint, proxy_path(node)), node));
    const std::string* inner_type = inner.is_object() ? text_member(inner, "type") : nullptr;
    const std::string* fixed = inner.is_object() ? text_member(inner, "fixed") : nullptr;
    if (inner_type && *inner_type == "URLTest" && fixed && !fixed->empty()) {
      KV_TRY_VOID(restore_auto_selection(endpoint, node));
    }
  }
  platform::HttpRequest request = new_controller_request(endpoint, "PUT", proxy_path(group));
  // Built by the JSON library so that quotes and backslashes in a node name are escaped.
  request.body = json::dump_text(nlohmann::json{{"name", node}});
  request.headers.emplace_back("Content-Type", "application/json");
  const auto sent = send_controller_request(request);
  if (!sent) return korvalen::unexpected("select " + group + ": " + client_error(sent.error()));
  // The engine answers 400 for a member it does not have, 404 for a group it does not have.
  if ((sent->status == 400 && may_be_replaced_name(node)) ||
      (sent->status == 404 && may_be_replaced_name(group))) {
    return korvalen::unexpected(unreachable_name_error(sent->status == 400 ? node : group));
  }
  if (sent->status >= 400) {
    return korvalen::unexpected(
        with_engine_message("select " + group + ": " + status_error(request, sent->status),
                            sent->body));
  }
  // Redirects and other 3xx answers are failures too, because the choice was not confirmed; only a
  // status below 300 goes on to the announcement.
  if (sent->status >= 300) {
    return korvalen::unexpected("select " + group + ": HTTP " + std::to_string(sent->status));
  }
  announce_selection(state);
  return {};
}

Result<void, std::string> reset_group_selection(AppState& state, const std::string& group) {
  // The same lock as in select_group_node, so a reset cannot fall between another selection's
  // check and its PUT.
  const auto selecting = state.selection_lock.lock();
  const ControllerEndpoint endpoint = KV_TRY(running_controller_endpoint(state));
  KV_TRY_VOID(restore_auto_selection(endpoint, group));
  // Also sent when nothing was pinned, since restore_auto_selection reports that case as success.
  announce_selection(state);
  return {};
}

// Asks for /version with a time-out of 800 ms, short enough for the polling in run_across_restart.
// A missing manager or endpoint, a failed request and a status other than 200 all mean not ready.
bool probe_controller_ready(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (!manager) return false;
  const auto endpoint = controller_endpoint(*manager);
  if (!endpoint) return false;
  const platform::HttpRequest request = controller_request(
      ControllerAgent{std::chrono::milliseconds(800)}, "GET", endpoint->port, endpoint->secret,
      "/version");
  const auto answer = send_controller_request(request);
  return answer && answer->status == 200;
}

// Runs the operation once and, if it failed because the core was restarting, waits for the
// controller and runs it once more. The operation must be repeatable and must take its own locks,
// so that none is held during the wait.
Result<void, std::string> run_across_restart(
    AppState& state, const std::function<Result<void, std::string>()>& operation,
    RestartWait wait) {
  // The phase is read before the operation, because a core that goes down meanwhile would
  // otherwise look like one that had not been running.
  const auto manager = state.engine_manager_handle();
  const CoreState::Phase phase = manager ? core_state(*manager).phase : CoreState::Phase::Stopped;
  auto outcome = operation();
  if (outcome) return outcome;
  // A core that was neither starting nor running is not expected back, so the error is returned
  // without waiting.
  if (phase != CoreState::Phase::Starting && phase != CoreState::Phase::Running) return outcome;
  // The controller answers, so the failure was a real refusal, such as a node outside the group,
  // and repeating would not help.
  if (probe_controller_ready(state)) return outcome;
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // The limit is checked before each sleep, so the wait can exceed it by one step and one probe.
    // The prefix lets callers recognize a restart, and the first error follows it.
    if (std::chrono::steady_clock::now() - started >= wait.limit) {
      return korvalen::unexpected("core:restarting: " + outcome.error());
    }
    std::this_thread::sleep_for(wait.step);
    // The second run's outcome is final, success or failure; there is no third attempt.
    if (probe_controller_ready(state)) return operation();
  }
}

Result<CommandValue, std::string> test_group_delay(AppState& state, const std::string& group) {
  const ControllerEndpoint endpoint = KV_TRY(running_controller_endpoint(state));
  // The engine tests every member at once and answers when its own time-out has passed, with
  // the members that answered by then; the request waits well beyond that.
  const std::string path = encode_path_segments({"/group", group, "delay"}) + "?url=" +
                           form_urlencode(kDelayTestUrl) + "&timeout=5000";
  // The request may take 30 s against the 5 s given to the engine, so a slow answer is not
  // mistaken for a silent controller.
  const platform::HttpRequest request = controller_request(
      ControllerAgent{std::chrono::milliseconds(30'000)}, "GET", endpoint.port, endpoint.secret, path);
  const auto answer = send_controller_request(request);
  if (!answer) {
    const platform::HttpFailure& failed = answer.error();
    // A status with a failure: the head arrived and the body broke off. Below 400 the body was
    // to be read, and its reader's text stands alone.
    if (failed.status > 0 && failed.status < 400) return korvalen::unexpected(client_error(failed));
    if (failed.status >= 400) {
      return korvalen::unexpected("group delay " + group + ": " +
                                  status_error(request, failed.status));
    }
    return korvalen::unexpected("group delay " + group + ": " + client_error(failed));
  }
  if (answer->status >= 400) {
    return korvalen::unexpected(with_engine_message(
        "group delay " + group + ": " + status_error(request, answer->status), answer->body));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) return korvalen::unexpected(parsed.error().to_string());
  // An empty object is success for the controller but tells the user nothing. For a URLTest group
  // it becomes an error that lists the current delays; for other groups the empty result is
  // returned.
  if (parsed->is_object() && parsed->members.empty()) {
    if (auto recent = recently_tested_group(endpoint, group)) return korvalen::unexpected(*recent);
  }
  std::vector<std::pair<std::string, std::uint64_t>> delays;
  if (parsed->is_object()) {
    for (const json::Member& member : parsed->members) {
      const json::Value& value = member.value;
      // Members with a zero, negative, fractional or non-numeric value are left out, so a name
      // missing from the answer had no usable delay.
      if (value.kind == json::ValueKind::Number && value.number_kind == json::NumberKind::Unsigned &&
          value.unsigned_number > 0) {
        delays.emplace_back(member.key, value.unsigned_number);
      }
    }
  }
  // Sorted by name for a steady output order. If a name occurs twice, the stable sort keeps the
  // received order and the contains check below keeps the first: 30 then 45 for one name gives 30.
  std::stable_sort(delays.begin(), delays.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Created as an object explicitly, so that an empty result is {} and not null.
  CommandValue out = CommandValue::object();
  for (const auto& [name, delay] : delays) {
    if (!out.contains(name)) out[name] = delay;
  }
  return out;
}

}  // namespace korvalen::desktop
