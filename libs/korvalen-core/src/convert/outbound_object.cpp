#include "korvalen/convert/outbound_object.h"

#include <algorithm>

namespace korvalen::convert {
namespace {

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

void OutboundObject::set(std::string_view key, Value value) {
  // Room for the members of any outbound at once, instead of growing the list member by member.
  if (members_.empty()) members_.reserve(12);
  const auto place =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const std::pair<std::string_view, Value>& member,
                          std::string_view wanted) { return member.first < wanted; });
  if (place != members_.end() && place->first == key) {
    place->second = std::move(value);
  } else {
    members_.emplace(place, key, std::move(value));
  }
}

nlohmann::json OutboundObject::to_json() && {
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, value] : members_) {
    object[std::string(key)] = std::visit(
        Overloaded{
            [](const std::string_view text) { return nlohmann::json(std::string(text)); },
            [](std::unique_ptr<OutboundObject>& nested) { return std::move(*nested).to_json(); },
            [](auto& plain) { return nlohmann::json(std::move(plain)); },
        },
        value);
  }
  return object;
}

void OutboundObject::write(JsonTextWriter& out, unsigned indent) const {
  if (members_.empty()) {
    out.raw("{}");
    return;
  }
  out.raw("{\n");
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto& [key, value] = members_[i];
    out.indentation(indent + 2);
    out.plain_key(key);
    std::visit(
        Overloaded{
            [&](const bool flag) { out.boolean(flag); },
            [&](const std::int64_t number) { out.number(number); },
            [&](const std::uint64_t number) { out.number(number); },
            [&](const std::string_view text) { out.text(text); },
            [&](const std::string& text) { out.text(text); },
            [&](const nlohmann::json& tree) { out.value(tree, indent + 2); },
            [&](const std::unique_ptr<OutboundObject>& nested) { nested->write(out, indent + 2); },
        },
        value);
    out.raw(i + 1 < members_.size() ? ",\n" : "\n");
  }
  out.indentation(indent);
  out.raw("}");
}

}  // namespace korvalen::convert
