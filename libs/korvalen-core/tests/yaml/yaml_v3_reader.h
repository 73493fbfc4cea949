#pragma once

// A second, independent YAML reader for tests: gopkg.in/yaml.v3 (the library mihomo reads its
// configuration with) behind the small Go program in yaml_v3_reader/, which the build compiles.
// Documents and our trees are compared in its typed form (see the program): integers, floats
// and timestamps as one-member objects, mappings as lists of pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/platform/process.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml::testing {

struct YamlV3Result {
  std::optional<nlohmann::json> value;  // normalised (see normalised_v3)
  std::string error;                    // when yaml.v3 refused the text
};

// Floats as one text: the shortest form that reads back, or "nan", "inf", "-inf".
inline std::string canonical_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The helper's typed form with floats in canonical_float's text and mapping pairs sorted, so
// that two equal documents compare equal whatever the order of their keys.
inline nlohmann::json normalised_v3(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : value) items.push_back(normalised_v3(item));
    return items;
  }
  if (!value.is_object()) return value;
  if (value.contains("float")) {
    return {{"float",
             canonical_float(std::strtod(value["float"].get<std::string>().c_str(), nullptr))}};
  }
  if (!value.contains("map")) return value;
  std::vector<std::pair<std::string, nlohmann::json>> pairs;
  for (const auto& pair : value["map"]) {
    nlohmann::json normal = {normalised_v3(pair[0]), normalised_v3(pair[1])};
    pairs.emplace_back(normal[0].dump(), std::move(normal));
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json list = nlohmann::json::array();
  for (auto& pair : pairs) list.push_back(std::move(pair.second));
  return {{"map", std::move(list)}};
}

// Our tree in the same normalised form. Tags are left out, as yaml.v3 leaves them out of what
// it decodes.
inline nlohmann::json typed_form(const Node& node) {
  const Node& value = node.untagged();
  switch (value.kind()) {
    case NodeKind::Null:
      return nullptr;
    case NodeKind::Bool:
      return value.as_bool();
    case NodeKind::Int:
      return {{"int", !value.is_unsigned() && value.as_int() < 0
                          ? std::to_string(value.as_int())
                          : std::to_string(value.as_uint())}};
    case NodeKind::Float:
      return {{"float", canonical_float(value.as_float())}};
    case NodeKind::String:
      return value.as_string();
    case NodeKind::Sequence: {
      nlohmann::json items = nlohmann::json::array();
      for (const Node& item : value.items()) items.push_back(typed_form(item));
      return items;
    }
    case NodeKind::Mapping: {
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [key, member] : value.members()) {
        pairs.push_back({typed_form(key), typed_form(member)});
      }
      return normalised_v3({{"map", std::move(pairs)}});
    }
    case NodeKind::Tagged:
      break;
  }
  return nullptr;
}

// Reads every text with yaml.v3, in one run of the helper.
inline std::vector<YamlV3Result> read_with_yaml_v3(const std::vector<std::string>& texts) {
  std::vector<YamlV3Result> results(texts.size());
  FILE* input = std::tmpfile();
  FILE* output = std::tmpfile();
  if (input == nullptr || output == nullptr) {
    ADD_FAILURE() << "cannot make temporary files for the yaml.v3 reader";
    return results;
  }
  const std::string request = nlohmann::json(texts).dump();
  std::fwrite(request.data(), 1, request.size(), input);
  std::fflush(input);
  std::rewind(input);
  platform::SpawnRequest spawn;
  spawn.executable = KORVALEN_YAML_V3_READER;
  spawn.environment = {"PATH=/usr/bin:/bin"};
  spawn.descriptors = {{0, fileno(input)}, {1, fileno(output)}, {2, 2}};
  auto child = platform::spawn_process(spawn);
  std::string failure;
  if (!child) {
    failure = child.error().to_string();
  } else if (const auto status = child->wait(); !status) {
    failure = status.error().to_string();
  } else if (!status->exited_with(0)) {
    failure = status->to_string();
  }
  std::fclose(input);
  if (!failure.empty()) {
    ADD_FAILURE() << "the yaml.v3 reader did not run: " << failure;
    std::fclose(output);
    return results;
  }
  std::string answer;
  std::rewind(output);
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;)
    answer.append(buffer, n);
  std::fclose(output);
  const nlohmann::json parsed = nlohmann::json::parse(answer);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (parsed[i].contains("error")) {
      results[i].error = parsed[i]["error"].get<std::string>();
    } else {
      results[i].value = normalised_v3(parsed[i]["value"]);
    }
  }
  return results;
}

}  // namespace korvalen::yaml::testing
