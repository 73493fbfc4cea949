// Feeds arbitrary profiles to the sing-box conversion: it may refuse, never crash or hang, and
// whatever it writes must be a configuration sing-box can load: JSON whose outbound tags are
// unique and whose groups, rules and route final name only defined outbounds. The text it writes
// (or the error it gives) must be exactly what reading the whole tree, converting it with
// convert_document_to_singbox and writing it with dump(2) gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/convert/singbox_convert.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_config(const std::string& text) {
  const json config = json::parse(text, nullptr, /*allow_exceptions=*/false);
  require(config.is_object());
  std::set<std::string> tags;
  for (const json& outbound : config.at("outbounds")) {
    require(tags.insert(outbound.at("tag").get<std::string>()).second);
  }
  require(tags.contains("DIRECT"));
  const auto defined = [&](const json& tag) {
    require(tag.is_string() && tags.contains(tag.get<std::string>()));
  };
  for (const json& outbound : config.at("outbounds")) {
    if (!outbound.contains("outbounds")) continue;
    require(!outbound.at("outbounds").empty());
    for (const json& member : outbound.at("outbounds")) defined(member);
    if (outbound.contains("default")) defined(outbound.at("default"));
  }
  const json& route = config.at("route");
  defined(route.at("final"));
  for (const json& rule : route.at("rules")) {
    if (rule.contains("outbound")) defined(rule.at("outbound"));
  }
  for (const json& server : config.at("dns").at("servers")) {
    if (server.contains("detour")) defined(server.at("detour"));
  }
}

// The conversion done on the whole tree.
korvalen::Result<std::string, korvalen::convert::ConvertError> convert_whole_tree(
    std::string_view text) {
  using korvalen::convert::ConvertError;
  auto tree = korvalen::yaml::read_yaml_sorted(text, korvalen::yaml::kConfigReadLimits);
  if (!tree) {
    return korvalen::unexpected(ConvertError::parse("yaml: " + tree.error().to_string()));
  }
  const auto config =
      korvalen::convert::convert_document_to_singbox(std::move(*tree), 7897, false, {});
  if (!config) return korvalen::unexpected(config.error());
  try {
    return config->dump(2);
  } catch (const json::exception& error) {
    return korvalen::unexpected(ConvertError::parse(std::string("json: ") + error.what()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvalen::store::set_message_language("en");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto converted = korvalen::convert::convert_to_singbox(text, 7897, false, {});
  if (converted) check_config(*converted);
  const auto whole = convert_whole_tree(text);
  require(converted.has_value() == whole.has_value());
  if (converted) {
    require(*converted == *whole);
  } else {
    require(converted.error() == whole.error());
  }
  return 0;
}
