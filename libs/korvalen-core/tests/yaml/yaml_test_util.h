/*
 * Makes nodes and errors readable in GoogleTest failures, and gives tests short builders for trees
 * plus wrappers around the reader and writer that turn an unexpected outcome into a test failure.
 * The wrappers use EXPECT, so after a failure the test runs on with an empty value instead of
 * touching a missing one.
 */
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml {

// GoogleTest shows a node as the writer writes it.
inline void PrintTo(const Node& node, std::ostream* out) {
  auto text = write_yaml(node);
  *out << (text ? "\n" + *text : "<cannot write: " + text.error().to_string() + ">");
}

inline void PrintTo(const YamlError& error, std::ostream* out) { *out << error.to_string(); }

namespace testing {

inline Node read_ok(std::string_view text, const ReadLimits& limits = {}) {
  auto result = read_yaml(text, limits);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result) << result.error().to_string() << "\nin:\n" << text;
  return result ? std::move(*result) : Node();
}

inline YamlError read_error(std::string_view text, const ReadLimits& limits = {}) {
  auto result = read_yaml(text, limits);
  EXPECT_FALSE(result) << "read without error:\n" << text;
  return result ? YamlError{} : result.error();
}

inline std::string write_ok(const Node& node) {
  auto result = write_yaml(node);
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? std::move(*result) : std::string();
}

inline Node str(std::string_view text) { return Node::string(std::string(text)); }

inline Node map(std::initializer_list<std::pair<Node, Node>> members) {
  return Node::mapping(Mapping(members));
}

inline Node seq(std::initializer_list<Node> items) {
  return Node::sequence(std::vector<Node>(items));
}

// `levels` sequences, each the only item of the one around it.
inline Node nested_sequences(int levels) {
  Node node = str("leaf");
  for (int i = 0; i < levels; ++i) {
    Node outer = Node::sequence();
    // The tree grows from the leaf outwards: levels 2 gives [[leaf]], and 0 gives the bare string.
    outer.items().push_back(std::move(node));
    node = std::move(outer);
  }
  return node;
}

}  // namespace testing
}  // namespace korvalen::yaml
