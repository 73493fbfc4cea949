/*
 * Builds the errors of the render step and turns them into text for the user. Each factory stores
 * a kind and up to three strings, and render_error_message later picks the wording by that kind.
 * The slots carry no labels, so a factory and its case in the switch must agree on which slot
 * holds what.
 */
#include "korvalen/render/render_error.h"

#include "korvalen/text/bilingual.h"

namespace korvalen::render {

RenderError RenderError::override_failed(std::string id, std::string name, std::string error) {
  // The id goes in the first slot, which the rendered text leaves out: only name and error are
  // shown.
  return RenderError(Kind::Override, std::move(id), std::move(name), std::move(error));
}
RenderError RenderError::no_active_profile() { return RenderError(Kind::NoActiveProfile); }
RenderError RenderError::active_profile_missing(std::string profile_id) {
  return RenderError(Kind::ActiveProfileMissing, std::move(profile_id));
}
RenderError RenderError::invalid_yaml(std::string message) {
  // The empty first slot keeps the message in second_, where render_error_message reads it.
  return RenderError(Kind::InvalidYaml, {}, std::move(message));
}
RenderError RenderError::message(std::string message) {
  return RenderError(Kind::Message, {}, std::move(message));
}
RenderError RenderError::native_singbox_on_mihomo() {
  return RenderError(Kind::NativeSingBoxOnMihomo);
}
RenderError RenderError::semantics_dropped(std::string sections, std::string hint) {
  return RenderError(Kind::SemanticsDropped, {}, std::move(sections), std::move(hint));
}

std::string render_error_message(const RenderError& error) {
  switch (error.kind_) {
    case RenderError::Kind::Override:
      return text::format({"Override \"{}\" failed: {}", "覆写「{}」执行失败：{}"},
                          {error.second_, error.third_});
    case RenderError::Kind::NoActiveProfile:
      return "no active profile";
    case RenderError::Kind::ActiveProfileMissing:
      return "active profile " + error.first_ + " missing";
    case RenderError::Kind::InvalidYaml:
      return "invalid yaml: " + error.second_;
    case RenderError::Kind::Message:
      return error.second_;
    case RenderError::Kind::NativeSingBoxOnMihomo:
      return text::pick({"mihomo cannot load native sing-box configs; switch to sing-box or "
                         "import a Clash/mihomo profile",
                         "mihomo 无法读取原生 sing-box 配置；请使用 sing-box 内核或导入 "
                         "Clash/mihomo 格式"});
    case RenderError::Kind::SemanticsDropped:
      return text::format({"Switching to sing-box would drop resolution semantics for: {}. {}",
                           "切换到 sing-box 会丢失以下配置的解析语义：{}。{}"},
                          {error.second_, error.third_});
  }
  // Reached only by a kind without a case above, which then renders as an empty string.
  return {};
}

RenderError render_error_from_yaml(const yaml::YamlError& error) {
  return RenderError::invalid_yaml(error.to_string());
}

RenderError render_error_from_text(std::string text) {
  return RenderError::invalid_yaml(std::move(text));
}

// JSON failures share the InvalidYaml kind, so their text also starts with "invalid yaml: ".
RenderError render_error_from_json(const json::JsonError& error) {
  return RenderError::invalid_yaml(error.to_string());
}

RenderError invalid_config_syntax() {
  // The language is picked here, when the error is made, and not at rendering as for Override.
  return RenderError::invalid_yaml(text::pick({"Invalid config syntax", "配置语法无效"}));
}

}  // namespace korvalen::render
