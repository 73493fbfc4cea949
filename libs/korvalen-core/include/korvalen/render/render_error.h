#pragma once

// The error of the configuration renderer: one value per failure, whose text is what the user
// finally sees. Texts that exist in two languages are chosen when the error is displayed.

#include <string>
#include <variant>

#include "korvalen/json/json_error.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

class RenderError {
 public:
  enum class Kind {
    Override,
    NoActiveProfile,
    ActiveProfileMissing,
    InvalidYaml,
    Message,
    NativeSingBoxOnMihomo,
    SemanticsDropped,
  };

  // An override that failed: its id (not shown), name and error text.
  static RenderError override_failed(std::string id, std::string name, std::string error);
  static RenderError no_active_profile();
  static RenderError active_profile_missing(std::string profile_id);
  // "invalid yaml: " followed by a finished message.
  static RenderError invalid_yaml(std::string message);
  // A finished message shown alone.
  static RenderError message(std::string message);
  static RenderError native_singbox_on_mihomo();
  static RenderError semantics_dropped(std::string sections, std::string hint);

  Kind kind() const { return kind_; }
  const std::string& override_id() const { return first_; }     // Override
  const std::string& override_error() const { return third_; }  // Override: the error text
  const std::string& text() const { return second_; }  // InvalidYaml and Message: the message

  bool operator==(const RenderError&) const = default;

 private:
  RenderError(Kind kind, std::string first = {}, std::string second = {}, std::string third = {})
      : kind_(kind),
        first_(std::move(first)),
        second_(std::move(second)),
        third_(std::move(third)) {}

  friend std::string render_error_message(const RenderError& error);

  Kind kind_;
  std::string first_;
  std::string second_;
  std::string third_;
};

// The display text, in the message language of the moment where the text has two languages.
std::string render_error_message(const RenderError& error);

// A YAML reader or writer error as InvalidYaml with the error's display text.
RenderError render_error_from_yaml(const yaml::YamlError& error);
// An error text as InvalidYaml.
RenderError render_error_from_text(std::string text);
// A JSON reader or writer error as InvalidYaml: its message, then " at line L column C" when
// the line is known.
RenderError render_error_from_json(const json::JsonError& error);
// A source that does not parse: InvalidYaml with "Invalid config syntax" / "配置语法无效",
// chosen now; the reader's own text is dropped.
RenderError invalid_config_syntax();

}  // namespace korvalen::render
