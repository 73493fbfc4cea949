/*
 * Reads node names out of a Clash or sing-box profile, looks for Shadowsocks ciphers mihomo does
 * not list, and checks override ids for unknown or repeated entries. Both profile formats go
 * through the same YAML reader, and the top-level key then tells them apart. Text flows from
 * list_profile_node_names into node_names_of_document, and validation is that same path with the
 * names dropped. The small lookup helpers return pointers into the parsed tree, so the document
 * has to stay alive while their results are in use.
 */
#include "korvalen/import/profile_content.h"

#include <algorithm>
#include <array>

#include "korvalen/text/bilingual.h"

namespace korvalen::import {

using store::CoreError;

namespace {

constexpr text::Bilingual kInvalidSyntax{
    "Invalid Clash YAML/JSON syntax; supports Clash YAML, sing-box JSON, Base64, and share-link "
    "lists",
    "Clash YAML/JSON 配置语法无效；支持 Clash YAML、sing-box JSON、Base64 与分享链接列表"};
constexpr text::Bilingual kMissingProxies{
    "Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, sing-box JSON, "
    "Base64, and share-link lists",
    "Clash YAML/未知配置：缺少 proxies 列表；支持 Clash YAML、sing-box JSON、Base64 "
    "与分享链接列表"};

// The value of `key` (tags unwrapped) when it is a sequence, else nullptr.
const yaml::Node* sequence_at(const yaml::Node& mapping, std::string_view key) {
  const yaml::Node* value = mapping.find(key);
  // An absent key and a value of another kind give the same nullptr, so callers treat `proxies:
  // text` as if there were no list.
  if (value == nullptr || !value->untagged().is_sequence()) return nullptr;
  return &value->untagged();
}

// The text under `key` of every element that is a mapping holding a text there.
std::vector<std::string> texts_of(const yaml::Node& sequence, std::string_view key) {
  std::vector<std::string> names;
  for (const yaml::Node& item : sequence.items()) {
    const yaml::Node& element = item.untagged();
    // Elements that do not fit are skipped rather than reported, so the result can be shorter than
    // the sequence and its indexes need not match.
    if (!element.is_mapping()) continue;
    const yaml::Node* name = element.find(key);
    if (name != nullptr && name->untagged().is_string()) {
      names.push_back(name->untagged().as_string());
    }
  }
  return names;
}

// mihomo's Shadowsocks methods (its own and those of the library it builds on), as of 1.19.30.
constexpr std::array<std::string_view, 39> kMihomoShadowsocksCiphers = {
    "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
    "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv",
    "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm",
    "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a", "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
    "xchacha20", "chacha20"};

// Like sequence_at, but for text: nullptr covers both a missing key and a value that is not a
// string.
const std::string* text_at(const yaml::Node& mapping, std::string_view key) {
  const yaml::Node* value = mapping.find(key);
  if (value == nullptr || !value->untagged().is_string()) return nullptr;
  return &value->untagged().as_string();
}

}  // namespace

// Reports the first offending node and stops. An unreadable text or one without a `proxies` list
// also gives nullopt, so that result does not prove the profile valid.
std::optional<UnknownCipher> unknown_shadowsocks_cipher(std::string_view text) {
  const auto document = yaml::read_yaml(text, yaml::kConfigReadLimits);
  if (!is_yaml_mapping(document)) return std::nullopt;
  const yaml::Node* proxies = sequence_at(document->untagged(), "proxies");
  if (proxies == nullptr) return std::nullopt;
  for (const yaml::Node& item : proxies->items()) {
    const yaml::Node& node = item.untagged();
    if (!node.is_mapping()) continue;
    const std::string* type = text_at(node, "type");
    const std::string* cipher = text_at(node, "cipher");
    // An ss node without a text cipher is passed over here, not reported as unknown.
    if (type == nullptr || *type != "ss" || cipher == nullptr) continue;
    // The comparison is exact, so "AES-128-GCM" counts as unknown although "aes-128-gcm" is
    // listed.
    if (std::find(kMihomoShadowsocksCiphers.begin(), kMihomoShadowsocksCiphers.end(), *cipher) !=
        kMihomoShadowsocksCiphers.end()) {
      continue;
    }
    const std::string* name = text_at(node, "name");
    return UnknownCipher{name != nullptr ? *name : std::string(), *cipher};
  }
  return std::nullopt;
}

Result<std::vector<std::string>, CoreError> list_profile_node_names(std::string_view text) {
  auto document = yaml::read_yaml(text, yaml::kConfigReadLimits);
  if (!document) return unexpected(CoreError::network(text::pick(kInvalidSyntax)));
  return node_names_of_document(*document);
}

Result<std::vector<std::string>, CoreError> node_names_of_document(const yaml::Node& document) {
  const yaml::Node& root = document.untagged();
  if (root.is_mapping()) {
    // `outbounds` wins when both lists exist. If it is present but not a sequence, the lookup
    // falls through to `proxies`. An empty list is a success with no names, not an error.
    if (const yaml::Node* outbounds = sequence_at(root, "outbounds")) {
      return texts_of(*outbounds, "tag");
    }
    if (const yaml::Node* proxies = sequence_at(root, "proxies")) {
      return texts_of(*proxies, "name");
    }
  }
  return unexpected(CoreError::network(text::pick(kMissingProxies)));
}

Result<void, CoreError> validate_profile_content(std::string_view text) {
  // Passing means a node list was found, nothing more: an empty list or nameless nodes pass too.
  KV_TRY_VOID(list_profile_node_names(text));
  return {};
}

// The read result is tested first because a failed read holds no node to look at.
bool is_yaml_mapping(const Result<yaml::Node, yaml::YamlError>& read) {
  return read && read->untagged().is_mapping();
}

// `seen` carries over between calls, so one set shared by several lists also catches repeats
// across them: after {"a", "b"}, a second list {"b"} returns true. Ids accepted before a failure
// stay in the set.
bool has_bad_override_binding(const std::vector<std::string>& override_ids,
                              const std::set<std::string, std::less<>>& known,
                              std::set<std::string, std::less<>>& seen) {
  for (const std::string& id : override_ids) {
    if (!known.contains(id)) return true;
    // insert reports false in `second` when the id was already there, which makes lookup and
    // recording one step.
    if (!seen.insert(id).second) return true;
  }
  return false;
}

}  // namespace korvalen::import
