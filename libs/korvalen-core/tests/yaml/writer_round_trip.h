#pragma once

// Round trips of the writer, checked by two more readers than our own.
//
// One is gopkg.in/yaml.v3, the library mihomo reads its configuration with (yaml_v3_reader.h).
// The other is libyaml's parser with the YAML 1.1 type rules applied here to the plain scalars
// it reports, so that a string a 1.1 consumer would read as a number, a boolean, a null, a date
// or a merge key shows up as a mismatch.

#include <gtest/gtest.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_test_util.h"
#include "yaml_v3_reader.h"

namespace korvalen::yaml::testing {

// ---------------------------------------------------------------------------------------------
// A typed reader on libyaml with the YAML 1.1 resolution of plain scalars. Forms our tree has
// no kind for (1.1-only integers, sexagesimal numbers, dates, "<<", "=") come back as nodes
// tagged "!!yaml-1.1", which equal nothing the writer was given.

inline Node yaml11_only(const std::string& kind, const std::string& text) {
  return Node::tagged("!!yaml-1.1", str(kind + ":" + text));
}

inline std::optional<Node> resolve_yaml11_number(const std::string& text) {
  static const std::regex kInt(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
      "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  static const std::regex kDecimal("[-+]?(0|[1-9][0-9]*)");
  static const std::regex kFloat(
      "[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (std::regex_match(text, kInt)) {
    if (!std::regex_match(text, kDecimal)) return yaml11_only("int", text);
    if (text.front() == '-') return Node::integer(std::stoll(text));
    return Node::unsigned_integer(std::stoull(text.front() == '+' ? text.substr(1) : text));
  }
  if (!std::regex_match(text, kFloat)) return std::nullopt;
  if (text.find("inf") != std::string::npos || text.find("Inf") != std::string::npos ||
      text.find("INF") != std::string::npos) {
    return Node::floating(text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity());
  }
  if (text.find_first_of("nN") != std::string::npos) return Node::floating(std::nan(""));
  const std::string unsigned_text = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto result =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (result.ec != std::errc() || result.ptr != unsigned_text.data() + unsigned_text.size()) {
    return yaml11_only("float", text);
  }
  return Node::floating(value);
}

inline Node resolve_yaml11_plain(const std::string& text) {
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex kFalse("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  static const std::regex kTimestamp(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(([Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\\.[0-9]*)?"
      "(([ \\t]*)Z|[-+][0-9][0-9]?(:[0-9][0-9])?)?)?");
  if (std::regex_match(text, kNull)) return Node::null();
  if (std::regex_match(text, kTrue)) return Node::boolean(true);
  if (std::regex_match(text, kFalse)) return Node::boolean(false);
  if (auto number = resolve_yaml11_number(text)) return std::move(*number);
  if (std::regex_match(text, kTimestamp)) return yaml11_only("timestamp", text);
  if (text == "<<" || text == "=") return yaml11_only("key", text);
  return str(text);
}

inline std::string our_tag_form(const char* tag) {
  const std::string text = tag;
  const std::string core = "tag:yaml.org,2002:";
  if (text.starts_with(core)) return "!!" + text.substr(core.size());
  if (text.starts_with("!")) return text;
  return "!<" + text + ">";
}

struct LibyamlFrame {
  Node node;
  std::string tag;
  std::optional<Node> pending_key;
};

inline void add_to(std::vector<LibyamlFrame>& frames, Node& root, Node value) {
  if (frames.empty()) {
    root = std::move(value);
    return;
  }
  LibyamlFrame& frame = frames.back();
  if (frame.node.is_sequence()) {
    frame.node.items().push_back(std::move(value));
  } else if (!frame.pending_key) {
    frame.pending_key = std::move(value);
  } else {
    frame.node.members().emplace_back(std::move(*frame.pending_key), std::move(value));
    frame.pending_key.reset();
  }
}

inline Node scalar_from(const yaml_event_t& event) {
  const std::string text(reinterpret_cast<const char*>(event.data.scalar.value),
                         event.data.scalar.length);
  const bool plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  Node value = plain ? resolve_yaml11_plain(text) : str(text);
  if (event.data.scalar.tag == nullptr) return value;
  const std::string tag = our_tag_form(reinterpret_cast<const char*>(event.data.scalar.tag));
  return Node::tagged(tag, std::move(value));
}

// The document in `text` as libyaml reads it, or the reason it could not.
inline std::optional<Node> read_with_libyaml(const std::string& text, std::string& problem) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<LibyamlFrame> frames;
  Node root;
  int documents = 0;
  bool done = false;
  while (!done) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      problem = std::string("libyaml: ") + (parser.problem != nullptr ? parser.problem : "?") +
                " at line " + std::to_string(parser.problem_mark.line + 1);
      yaml_parser_delete(&parser);
      return std::nullopt;
    }
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        ++documents;
        break;
      case YAML_ALIAS_EVENT:
        problem = "libyaml: unexpected alias";
        done = true;
        break;
      case YAML_SCALAR_EVENT:
        add_to(frames, root, scalar_from(event));
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag =
            is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        frames.push_back({is_sequence ? Node::sequence() : Node::mapping(),
                          tag != nullptr ? our_tag_form(reinterpret_cast<const char*>(tag)) : "",
                          std::nullopt});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        LibyamlFrame frame = std::move(frames.back());
        frames.pop_back();
        Node node = frame.tag.empty() ? std::move(frame.node)
                                      : Node::tagged(frame.tag, std::move(frame.node));
        add_to(frames, root, std::move(node));
        break;
      }
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  if (!problem.empty()) return std::nullopt;
  if (documents != 1) {
    problem = "libyaml: " + std::to_string(documents) + " documents";
    return std::nullopt;
  }
  return root;
}

// Whether yaml.v3, decoding into Go values, can hold `node`: no collection keys, no two keys of
// one mapping that it would take for the same, no !!binary (which it decodes).
inline bool comparable_with_yaml_v3(const Node& node) {
  if (node.kind() == NodeKind::Tagged) {
    return node.tag() != "!!binary" && comparable_with_yaml_v3(node.tagged_value());
  }
  if (node.is_sequence()) {
    return std::all_of(node.items().begin(), node.items().end(), comparable_with_yaml_v3);
  }
  if (!node.is_mapping()) return true;
  std::set<std::string> keys;
  for (const auto& [key, value] : node.members()) {
    if (!key.untagged().is_string() || !keys.insert(key.untagged().as_string()).second ||
        !comparable_with_yaml_v3(key) || !comparable_with_yaml_v3(value)) {
      return false;
    }
  }
  return true;
}

// Texts written in the running test, with the trees they were written from, for yaml.v3 to read
// all at once when the test ends.
inline std::vector<std::pair<std::string, Node>>& written_for_yaml_v3() {
  static std::vector<std::pair<std::string, Node>> written;
  return written;
}

class WriterRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { written_for_yaml_v3().clear(); }

  void TearDown() override {
    auto& written = written_for_yaml_v3();
    std::vector<std::string> texts;
    for (const auto& entry : written) texts.push_back(entry.first);
    const auto results = testing::read_with_yaml_v3(texts);
    for (std::size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE("written:\n" + written[i].first);
      ASSERT_TRUE(results[i].value) << "yaml.v3 refuses it: " << results[i].error;
      EXPECT_EQ(results[i].value->dump(), testing::typed_form(written[i].second).dump());
    }
    written.clear();
  }
};

// Writes `node`, then reads the text back with libyaml (YAML 1.1) and with our reader: both
// must give `node` again. yaml.v3 reads it when the test ends.
inline void expect_round_trip(const Node& node) {
  const std::string text = write_ok(node);
  std::string problem;
  const std::optional<Node> by_libyaml = read_with_libyaml(text, problem);
  ASSERT_TRUE(by_libyaml) << problem << "\nin:\n" << text;
  EXPECT_EQ(*by_libyaml, node) << "libyaml reads it differently:\n" << text;
  auto by_us = read_yaml(text);
  ASSERT_TRUE(by_us) << by_us.error().to_string() << "\nin:\n" << text;
  EXPECT_EQ(*by_us, node) << "we read it differently:\n" << text;
  if (comparable_with_yaml_v3(node)) written_for_yaml_v3().emplace_back(text, node);
}

}  // namespace korvalen::yaml::testing
