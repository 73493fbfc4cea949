/*
 * Registers the four groups of rule commands and holds the helpers they share: character checks on
 * names and targets, and rendering the store, either to text or to the names a rule may point at.
 * Those names are read from the rendered document rather than from the store's records. Render
 * failures come back as message text, which a command can pass on as its reply.
 */
#include "commands/rules/rules_commands.h"

#include "app/script_worker_path.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/render_error.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/user_rules.h"

namespace korvalen::desktop {

void register_rules_commands(CommandDispatcher& dispatcher) {
  register_user_rules_commands(dispatcher);
  register_process_rules_commands(dispatcher);
  register_rule_set_commands(dispatcher);
  register_custom_group_commands(dispatcher);
}

bool holds_comma_or_control(std::string_view text) {
  return text.find(',') != std::string_view::npos || holds_control_character(text);
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x1F || byte == 0x7F) return true;
    // U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

Result<std::string, std::string> render_store_text(const store::StoreSchema& store,
                                                   bool with_overrides) {
  auto rendered = render::render_config(store, with_overrides, script_worker_executable());
  if (!rendered) return unexpected(render::render_error_message(rendered.error()));
  return std::move(rendered->text);
}

Result<std::vector<std::string>, std::string> rendered_policy_names(const store::StoreSchema& store,
                                                                    bool with_overrides,
                                                                    PolicyNames which) {
  auto rendered = render::render_document(store, with_overrides, script_worker_executable());
  if (!rendered) return unexpected(render::render_error_message(rendered.error()));
  const render::ConfigDocument& document = rendered->document;
  // Two choices meet here: the engine decides which of the document's trees is read, and `which`
  // decides whether proxies are listed along with groups and outbounds.
  const bool proxies = which == PolicyNames::WithProxies;
  if (document.engine == store::EngineKind::Mihomo) {
    return proxies ? render::collect_outbound_names(document.mihomo)
                   : rules::list_rule_targets(document.mihomo);
  }
  return proxies ? render::collect_outbound_names(document.singbox)
                 : rules::list_rule_targets(document.singbox);
}

}  // namespace korvalen::desktop
