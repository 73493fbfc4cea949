#pragma once

// Builders shared by the custom-group tests: groups that pass validation unless a case changes
// them, documents read the way the renderer reads sources, and messages in both languages.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/store/message_language.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::groups::test {

// A message as the tests expect it in one language.
struct Texts {
  std::string english;
  std::string chinese;
  const std::string& in(std::string_view lang) const { return lang == "en" ? english : chinese; }
};

inline constexpr std::string_view kLanguages[] = {"en", "zh"};

inline store::Group explicit_group(std::string name, std::vector<std::string> members,
                                   std::string profile_id = "p1") {
  store::Group group;
  group.id = "id-" + name;
  group.profile_id = std::move(profile_id);
  group.name = std::move(name);
  group.membership = store::GroupMembership::Explicit;
  group.members = std::move(members);
  return group;
}

inline store::Group filter_group(std::string name, std::string filter,
                                 std::string profile_id = "p1") {
  store::Group group = explicit_group(std::move(name), {}, std::move(profile_id));
  group.membership = store::GroupMembership::Filter;
  group.filter = std::move(filter);
  return group;
}

inline store::Group url_test(store::Group group,
                             std::string url = "https://cp.example/generate_204",
                             std::uint32_t interval = 300, std::uint16_t tolerance = 50) {
  group.kind = store::GroupKind::UrlTest;
  group.url = std::move(url);
  group.interval = interval;
  group.tolerance = tolerance;
  return group;
}

inline nlohmann::json document(std::string_view text) {
  auto read = yaml::read_yaml_sorted(text);
  EXPECT_TRUE(read) << read.error().to_string() << "\nin:\n" << text;
  return read ? std::move(*read) : nlohmann::json();
}

}  // namespace korvalen::groups::test
