/*
 * Keeps config documents as text until something changes them, and writes them out from their
 * parsed form only after that. An edit calls changed(), which marks the stored text as outdated
 * and keeps a function that words a later write error for that edit.
 */
#include "korvalen/render/config_document.h"

#include <utility>

#include "korvalen/render/source_document.h"

namespace korvalen::render {

void ConfigDocument::changed(WriteFailure failure) {
  unchanged_text.reset();
  indented = false;
  write_failure = std::move(failure);
}

namespace {

RenderError write_error(const ConfigDocument& document, const std::string& writer_error) {
  if (!document.write_failure) return RenderError::invalid_yaml(writer_error);
  return document.write_failure(writer_error);
}

}  // namespace

Result<std::string, RenderError> write_config_document(const ConfigDocument& document) {
  if (document.unchanged_text) return *document.unchanged_text;
  if (document.engine == store::EngineKind::Mihomo) {
    auto written = yaml::write_yaml(document.mihomo, document.mihomo_lists);
    if (!written) return unexpected(write_error(document, written.error().to_string()));
    return std::move(*written);
  }
  auto written = document.inline_rules.write(document.singbox, document.indented);
  if (!written) return unexpected(write_error(document, written.error()));
  return std::move(*written);
}

Result<yaml::Node*, yaml::YamlError> SourceDocument::tree() {
  // The outcome is kept even when reading fails, so bad text is parsed once until replace_text
  // drops it.
  if (!tree_) tree_ = yaml::read_yaml(text_, yaml::kConfigReadLimits);
  if (!*tree_) return unexpected(tree_->error());
  return &**tree_;
}

void SourceDocument::changed(WriteFailure failure) {
  text_current_ = false;
  failure_ = std::move(failure);
}

Result<std::string, yaml::YamlError> SourceDocument::text() const {
  if (text_current_) return text_;
  // Reached after changed(), so tree() must have succeeded before: this dereferences the tree
  // unchecked.
  return yaml::write_yaml(**tree_);
}

void SourceDocument::replace_text(std::string text) {
  text_ = std::move(text);
  // Pointers handed out by tree() end here.
  tree_.reset();
  text_current_ = true;
  failure_ = nullptr;
}

}  // namespace korvalen::render
