// /proxies, /group, /rules and /providers: the proxies and groups with their selections and
// delay histories, and the routing rules.

#include <algorithm>
#include <map>

#include "controller_api.h"

namespace korvalen::test_engine {
namespace {

// These names are accepted on mihomo without being defined in the configuration. PASS-RULE is in
// this list but not among the built-ins the configuration reader accepts as rule targets.
bool is_mihomo_builtin(const std::string& name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "COMPATIBLE" ||
         name == "PASS" || name == "PASS-RULE" || name == "GLOBAL";
}

}  // namespace

// Takes no lock itself; the handlers in this file call it with state_.mutex held. On sing-box the
// built-in names do not count, so GLOBAL is found there only when an outbound carries that tag.
bool Api::proxy_exists(const std::string& name) const {
  return (mihomo() && is_mihomo_builtin(name)) || state_.find_proxy(name) != nullptr ||
         state_.find_group(name) != nullptr;
}

// A name without a record gives an empty array rather than null. The lookup uses find, so asking
// for an unknown name adds nothing to the histories.
Json Api::history_json(const std::string& name) const {
  Json history = Json::array();
  const auto found = state_.histories.find(name);
  if (found == state_.histories.end()) return history;
  for (const DelayRecord& record : found->second.history) {
    history.push_back(Json{{"time", record.time}, {"delay", record.delay}});
  }
  return history;
}

// On mihomo the order is DIRECT, REJECT, the proxies without a provider, then the groups. On
// sing-box the default outbound leads and the others follow in file order. For example, with
// outbounds a (Direct), b and c and the default c, the list is c, b: a is filtered out and c is
// not repeated.
std::vector<std::string> Api::global_members() const {
  std::vector<std::string> members;
  if (mihomo()) {
    members = {"DIRECT", "REJECT"};
    for (const ProxyDef& proxy : state_.config.proxies) {
      if (proxy.provider.empty()) members.push_back(proxy.name);
    }
    for (const GroupDef& group : state_.config.groups) members.push_back(group.name);
    return members;
  }
  const std::string& fallback = state_.config.default_outbound;
  // Added before the type filter below, so a default outbound of type Direct is still listed.
  if (!fallback.empty()) members.push_back(fallback);
  for (const std::string& tag : state_.config.outbound_order) {
    const ProxyDef* proxy = state_.find_proxy(tag);
    // find_proxy gives null for a group's tag, which keeps groups in the list. The compared words
    // are the controller spellings, so a "block" outbound is caught here as Reject.
    if (proxy != nullptr &&
        (proxy->type == "Direct" || proxy->type == "Reject" || proxy->type == "DNS")) {
      continue;
    }
    if (tag != fallback) members.push_back(tag);
  }
  return members;
}

Json Api::global_json() const {
  const std::vector<std::string> members = global_members();
  // sing-box gets a short object whose current choice is the default outbound, with no delays. The
  // mihomo object below instead follows the stored choice for GLOBAL.
  if (!mihomo()) {
    return Json{{"type", "Fallback"}, {"name", "GLOBAL"},
                {"udp", true},        {"history", Json::array()},
                {"all", members},     {"now", state_.config.default_outbound}};
  }
  return Json{{"alive", true},
              {"all", members},
              {"dialer-proxy", ""},
              {"emptyFallback", "COMPATIBLE"},
              {"extra", Json::object()},
              {"hidden", false},
              {"history", history_json("GLOBAL")},
              {"icon", ""},
              {"interface", ""},
              {"mptcp", false},
              {"name", "GLOBAL"},
              {"now", state_.global_choice()},
              {"provider-name", ""},
              {"routing-mark", 0},
              {"smux", false},
              {"testUrl", ""},
              {"tfo", false},
              {"type", "Selector"},
              {"udp", supports_udp(state_.global_choice())},
              {"uot", false},
              {"xudp", false}};
}

// mihomo: a group carries UDP as the member it would use does; a leaf as configured; the
// built-ins and load balancing groups always.
bool Api::supports_udp(const std::string& name) const {
  std::string current = name;
  // The bound ends the walk when groups select one another in a loop: with A on B and B on A,
  // current would alternate forever. After 32 steps the answer is true.
  for (int depth = 0; depth < 32; ++depth) {
    const GroupDef* group = state_.find_group(current);
    if (group == nullptr) {
      const ProxyDef* proxy = state_.find_proxy(current);
      // A name that is neither a group nor a proxy is taken for a built-in and carries UDP.
      return proxy == nullptr || proxy->udp;
    }
    if (group->type == "LoadBalance" || group->type == "Relay") return true;
    current = state_.now_of(*group);
  }
  return true;
}

// Not const, because it may store a newly made identifier in state_.proxy_ids. The handlers here
// hold state_.mutex around it, and that lock also covers the histories and selections it reads.
Json Api::proxy_json(const std::string& name) {
  // A configured group called GLOBAL takes precedence and is described like other groups; the
  // made-up object is used only without one.
  if (name == "GLOBAL" && state_.find_group("GLOBAL") == nullptr) return global_json();
  const ProxyDef* proxy = state_.find_proxy(name);
  const GroupDef* group = state_.find_group(name);
  if (!mihomo()) {
    Json object{{"type", group   ? group->type
                         : proxy ? proxy->type
                                 : "Unknown"},
                {"name", name},
                {"udp", group   ? true
                        : proxy ? proxy->udp
                                : false},
                {"history", history_json(name)}};
    if (group) {
      object["now"] = state_.now_of(*group);
      object["all"] = group->members;
    }
    return object;
  }
  // Later assignments win: the built-in names first, then a proxy's own type, then a group's.
  // DIRECT and GLOBAL have no line of their own and keep the starting value unless a definition
  // replaces it.
  std::string type = "Direct";
  if (name == "REJECT") type = "Reject";
  if (name == "REJECT-DROP") type = "RejectDrop";
  if (name == "COMPATIBLE") type = "Compatible";
  if (name == "PASS") type = "Pass";
  if (name == "PASS-RULE") type = "PassRule";
  if (proxy) type = proxy->type;
  if (group) type = group->type;
  // Stands in for a missing record, so the code below needs no second branch. It has to be
  // declared before the reference that may bind to it, and to live as long.
  const DelayHistory empty;
  const auto found = state_.histories.find(name);
  const DelayHistory& history = found == state_.histories.end() ? empty : found->second;
  Json extra = Json::object();
  for (const auto& [url, per_url] : history.extra) {
    Json entries = Json::array();
    for (const DelayRecord& record : per_url.history) {
      entries.push_back(Json{{"time", record.time}, {"delay", record.delay}});
    }
    extra[url] = Json{{"alive", per_url.alive}, {"history", entries}};
  }
  // Keys in Go's map order (sorted), as the engine marshals them.
  std::map<std::string, Json> fields{
      {"alive", history.alive},
      {"dialer-proxy", ""},
      {"extra", extra},
      {"history", history_json(name)},
      {"interface", ""},
      {"mptcp", false},
      {"name", name},
      {"provider-name", proxy == nullptr ? "" : proxy->provider},
      {"routing-mark", 0},
      {"smux", false},
      {"tfo", false},
      {"type", type},
      {"udp", supports_udp(name)},
      {"uot", false},
      {"xudp", false}};
  if (group == nullptr && proxy == nullptr) {
    // The built-ins share the zero identifier.
    fields["id"] = "00000000-0000-0000-0000-000000000000";
  } else if (group == nullptr) {
    // operator[] creates an empty entry on first use, which is then filled once. Later requests
    // find the stored value, so a proxy keeps its identifier between answers.
    std::string& id = state_.proxy_ids[name];
    if (id.empty()) id = random_uuid();
    fields["id"] = id;
  } else {
    fields["all"] = group->members;
    fields["hidden"] = group->hidden;
    fields["icon"] = group->icon;
    fields["emptyFallback"] = "COMPATIBLE";
    // The same two types end the walk in supports_udp: no single current member is reported for
    // them.
    if (group->type != "LoadBalance" && group->type != "Relay") {
      fields["now"] = state_.now_of(*group);
    }
    if (group->type == "Selector") {
      // A selector shows its own test address only when it differs from the default one.
      fields["testUrl"] = group->test_url == kDefaultTestUrl ? "" : group->test_url;
    }
    // Unlike a selector, these types show the address even when it is the default: an empty
    // test_url is reported as kDefaultTestUrl, not as an empty string.
    if (group->type == "URLTest" || group->type == "Fallback" || group->type == "LoadBalance") {
      fields["testUrl"] = group->test_url.empty() ? std::string(kDefaultTestUrl) : group->test_url;
      fields["expectedStatus"] = group->expected_status;
    }
    if (group->type == "URLTest" || group->type == "Fallback") {
      // The choice pinned by a client, empty while there is none. delete_proxy removes the entry
      // and so clears this field.
      const auto pinned = state_.selected.find(name);
      fields["fixed"] = pinned == state_.selected.end() ? "" : pinned->second;
    }
  }
  // Json is the insertion-ordered kind here, so copying from the sorted map is what gives the
  // answer its sorted keys. Assigning the fields to it directly would show them in the order of
  // the code above.
  Json object = Json::object();
  for (auto& [key, value] : fields) object[key] = std::move(value);
  return object;
}

Reply Api::get_proxies() {
  std::lock_guard lock(state_.mutex);
  Json proxies = Json::object();
  if (mihomo()) {
    std::vector<std::string> names = {"DIRECT", "REJECT",    "REJECT-DROP", "COMPATIBLE",
                                      "PASS",   "PASS-RULE", "GLOBAL"};
    for (const ProxyDef& proxy : state_.config.proxies) names.push_back(proxy.name);
    for (const GroupDef& group : state_.config.groups) names.push_back(group.name);
    // std::unique drops only neighbouring duplicates, so the sort has to come first. Duplicates
    // arise when the configuration defines a name that is also a built-in, such as a group called
    // GLOBAL. The appending below relies on there being none left.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The names are unique: appended without the object's search for an equal key, which
    // costs a scan of every member so far.
    auto& members = proxies.get_ref<Json::object_t&>();
    members.reserve(names.size());
    for (const std::string& name : names) members.emplace_back(name, proxy_json(name));
  } else {
    // Here the order is GLOBAL, then the outbounds as the file lists them, without sorting.
    proxies["GLOBAL"] = global_json();
    for (const std::string& tag : state_.config.outbound_order) proxies[tag] = proxy_json(tag);
  }
  return json_reply(Json{{"proxies", proxies}});
}

Reply Api::get_proxy(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  return json_reply(proxy_json(name));
}

// The checks run in a fixed order that decides which error a client sees: unknown name, unusable
// body, wrong type, then unknown member. The selection changes only after all four pass.
Reply Api::put_proxy(const std::string& name, const Request& request) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, tested
  // next.
  const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
      !body["name"].is_string()) {
    return body_invalid();
  }
  const std::string member = body["name"].get<std::string>();
  std::vector<std::string> members;
  std::string type = "Selector";
  // A group brings its own type and members. mihomo's GLOBAL has no definition, so it keeps the
  // initial "Selector" and takes the computed list. A plain proxy gets an empty type, which fails
  // the test below.
  if (const GroupDef* group = state_.find_group(name)) {
    members = group->members;
    type = group->type;
  } else if (name == "GLOBAL" && mihomo()) {
    members = global_members();
  } else {
    type = "";
  }
  // mihomo also lets a client pin a member of a URLTest or Fallback group; sing-box accepts a
  // choice for a Selector only.
  const bool selectable =
      type == "Selector" || (mihomo() && (type == "URLTest" || type == "Fallback"));
  if (!selectable) return message_reply(http::status::bad_request, "Must be a Selector");
  if (std::find(members.begin(), members.end(), member) == members.end()) {
    return message_reply(http::status::bad_request, mihomo()
                                                        ? "Selector update error: proxy not exist"
                                                        : "Selector update error: not found");
  }
  state_.select(name, member);
  return no_content();
}

// Undoes a pin made through put_proxy. Only the two self-choosing types qualify, and a group
// without a pin gets the same empty success answer, since erasing a missing key does nothing.
Reply Api::delete_proxy(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  if (!proxy_exists(name)) return not_found();
  const GroupDef* group = state_.find_group(name);
  if (group == nullptr || (group->type != "URLTest" && group->type != "Fallback")) {
    return body_invalid();
  }
  state_.selected.erase(name);
  return no_content();
}

Reply Api::get_groups() {
  std::lock_guard lock(state_.mutex);
  Json groups = Json::array();
  for (const GroupDef& group : state_.config.groups) groups.push_back(proxy_json(group.name));
  // GLOBAL comes last, and only when no configured group has that name; otherwise the loop above
  // has already added it.
  if (mihomo() && state_.find_group("GLOBAL") == nullptr) groups.push_back(global_json());
  return json_reply(Json{{"proxies", groups}});
}

Reply Api::get_group(const std::string& name) {
  std::lock_guard lock(state_.mutex);
  // Answered before the group lookup, because GLOBAL normally has no group definition and would be
  // reported as not found.
  if (mihomo() && name == "GLOBAL") return json_reply(proxy_json(name));
  if (state_.find_group(name) == nullptr) return not_found();
  return json_reply(proxy_json(name));
}

Reply Api::get_rules() {
  std::lock_guard lock(state_.mutex);
  Json rules = Json::array();
  for (const RuleDef& rule : state_.config.rules) {
    Json entry{{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.proxy}};
    if (mihomo()) entry["size"] = -1;
    rules.push_back(entry);
  }
  // sing-box shows an empty rule list as null, while mihomo keeps the empty array.
  if (!mihomo() && rules.empty()) return json_reply(Json{{"rules", nullptr}});
  return json_reply(Json{{"rules", rules}});
}

Reply Api::get_proxy_providers() {
  // The sing-box answer uses nothing from the shared state, so it is given before the lock is
  // taken.
  if (!mihomo()) return json_reply(Json{{"providers", Json::object()}});
  std::lock_guard lock(state_.mutex);
  Json providers = Json::object();
  // Calls proxy_json, so it may run only while the lock above is held.
  const auto provider_json = [&](const std::string& name, const std::string& vehicle,
                                 const std::vector<std::string>& names) {
    Json proxies = Json::array();
    for (const std::string& proxy : names) proxies.push_back(proxy_json(proxy));
    return Json{{"expectedStatus", "*"}, {"name", name},    {"proxies", proxies},
                {"testUrl", ""},         {"type", "Proxy"}, {"vehicleType", vehicle}};
  };
  // Proxies without a provider are gathered under the provider called "default"; groups are left
  // out.
  std::vector<std::string> configured;
  for (const ProxyDef& proxy : state_.config.proxies) {
    if (proxy.provider.empty()) configured.push_back(proxy.name);
  }
  providers["default"] = provider_json("default", "Compatible", configured);
  for (const ProviderDef& provider : state_.config.providers) {
    providers[provider.name] =
        provider_json(provider.name, provider.vehicle_type, provider.proxies);
  }
  return json_reply(Json{{"providers", providers}});
}

}  // namespace korvalen::test_engine
