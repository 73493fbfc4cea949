#pragma once

// A profile on its way through the steps before conversion: its text is read into the ordered
// tree once, when the first step asks for the tree, and that tree is then changed in place. The
// text comes back as it was while no step has changed the tree.

#include <optional>
#include <string>
#include <utility>

#include "korvalen/base/result.h"
#include "korvalen/render/config_document.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

class SourceDocument {
 public:
  explicit SourceDocument(std::string text) : text_(std::move(text)) {}

  // The tree, read from the text on the first call; the reader's error when it does not read.
  Result<yaml::Node*, yaml::YamlError> tree();
  // Records that a step changed the tree; `failure` reports a later failure to write it.
  void changed(WriteFailure failure);
  // The text as it stands: the last text given while the tree is unchanged, else the tree
  // written.
  Result<std::string, yaml::YamlError> text() const;
  // A step that works on text (a script override) gives back a new text.
  void replace_text(std::string text);

  // Whether the last text given still is the document; it can then be taken as it is.
  bool text_current() const { return text_current_; }
  std::string& current_text() { return text_; }
  const WriteFailure& write_failure() const { return failure_; }

 private:
  std::string text_;
  bool text_current_ = true;
  std::optional<Result<yaml::Node, yaml::YamlError>> tree_;
  WriteFailure failure_;
};

}  // namespace korvalen::render
