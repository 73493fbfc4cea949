#pragma once

// The floor of reading YAML: libyaml (the parser our reader runs on) loading the text into its
// own document tree, and nothing else.

#include <yaml.h>

#include <string>

namespace korvalen::bench {

// Whether libyaml read the text.
inline bool load_with_libyaml(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t document;
  const bool loaded = yaml_parser_load(&parser, &document) != 0;
  if (loaded) yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  return loaded;
}

}  // namespace korvalen::bench
