/*
 * Checks the names used in routing rules and gathers the names a parsed configuration offers as
 * targets. The check walks a name as UTF-8 characters rather than bytes. The two collectors treat
 * JSON and YAML trees alike: they start from the built-in DIRECT and REJECT, then pass one list
 * and one set of seen names through the three sections, so duplicates drop out and first-seen
 * order stays.
 */
#include "korvalen/render/target_names.h"

#include <unordered_set>

#include "korvalen/text/utf8.h"

namespace korvalen::render {

namespace {

// Decodes one character; malformed bytes count as one character each.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 1;
  // Malformed input moves on by one byte, not by the announced length, so the next call can pick
  // up a good character right after it and the caller's loop still ends.
  if (length == 1 || i + length > text.size() || !text::is_valid_utf8(text.substr(i, length))) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1F leaves 3,
  // and the loop yields (3 << 6) | 0x29 = 0xE9.
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

// Appends each new name once: a group and a proxy of the same name are one policy.
void append_names(const nlohmann::json& config, const char* list, const char* field,
                  std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
  const auto entries = config.find(list);
  if (entries == config.end() || !entries->is_array()) return;
  for (const nlohmann::json& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find(field);
    if (name == entry.end() || !name->is_string()) continue;
    if (seen.insert(name->get<std::string>()).second) names.push_back(name->get<std::string>());
  }
}

void append_names(const yaml::Node& config, std::string_view list, std::string_view field,
                  std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
  const yaml::Node* entries = config.find(list);
  if (entries == nullptr || !entries->untagged().is_sequence()) return;
  for (const yaml::Node& entry : entries->untagged().items()) {
    const yaml::Node* name = entry.untagged().is_mapping() ? entry.untagged().find(field) : nullptr;
    if (name == nullptr || !name->untagged().is_string()) continue;
    const std::string& text = name->untagged().as_string();
    if (seen.insert(text).second) names.push_back(text);
  }
}

}  // namespace

// A comma would split a rule line such as "PROCESS-NAME,curl,DIRECT" into the wrong fields. The
// limit counts characters, so 128 three-byte characters pass although they take 384 bytes.
bool is_valid_target_name(std::string_view name) {
  if (text::trim_white_space(name).empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_char(name, i);
    if (c == ',' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    ++count;
  }
  return count <= 128;
}

std::vector<std::string> collect_outbound_names(const nlohmann::json& config) {
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  if (!config.is_object()) return names;
  // Seeded with the built-in names, so that an outbound called DIRECT is not listed twice.
  std::unordered_set<std::string> seen(names.begin(), names.end());
  append_names(config, "proxy-groups", "name", names, seen);
  append_names(config, "proxies", "name", names, seen);
  append_names(config, "outbounds", "tag", names, seen);
  return names;
}

std::vector<std::string> collect_outbound_names(const yaml::Node& config) {
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  const yaml::Node& root = config.untagged();
  if (!root.is_mapping()) return names;
  std::unordered_set<std::string> seen(names.begin(), names.end());
  append_names(root, "proxy-groups", "name", names, seen);
  append_names(root, "proxies", "name", names, seen);
  append_names(root, "outbounds", "tag", names, seen);
  return names;
}

}  // namespace korvalen::render
