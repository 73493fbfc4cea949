/*
 * Builds the tray menu in two steps: read_tray_inputs copies the state out under short locks, and
 * build_tray_model turns that copy into entries without touching AppState. The item ids written
 * here are the ones handle_tray_menu_event compares, so both must change together. The text for
 * the terminal command is made here too.
 */
#include "tray/tray_model.h"

#include "app/app_state.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

using Type = TrayMenuEntry::Type;

TrayMenuEntry item(std::string id, std::string_view label, bool enabled = true,
                   std::optional<bool> checked = std::nullopt) {
  // The values follow the declaration order of TrayMenuEntry's fields. An absent checked makes a
  // plain item, while false makes a check item without its mark.
  return TrayMenuEntry{Type::Item, std::move(id), std::string(label), enabled, checked, {}};
}

TrayMenuEntry separator() { return TrayMenuEntry{Type::Separator, {}, {}, true, {}, {}}; }

TrayMenuEntry submenu(std::string label, std::vector<TrayMenuEntry> children) {
  return TrayMenuEntry{Type::Submenu, {}, std::move(label), true, {}, std::move(children)};
}

// Any mode other than "direct" and "global" is labelled as Rule, but the check marks compare
// exactly, so an unknown mode shows Rule in the title with no item marked.
std::string_view mode_label(std::string_view lang, std::string_view mode) {
  if (mode == "direct") return tray_label(lang, "直连", "Direct");
  if (mode == "global") return tray_label(lang, "全局", "Global");
  return tray_label(lang, "规则", "Rule");
}

std::string port_suffix(std::uint16_t port) { return " :" + std::to_string(port); }

// The port appears only when the system proxy works alone: port 7890 gives "System proxy :7890",
// and with TUN also on it is left out.
std::string takeover_text(const TrayInputs& in) {
  if (in.tun && in.proxy_port) return std::string(tray_label(in.lang, "系统代理 + TUN", "System proxy + TUN"));
  if (in.tun) return "TUN";
  if (in.proxy_port) {
    return std::string(tray_label(in.lang, "系统代理", "System proxy")) + port_suffix(*in.proxy_port);
  }
  return std::string(tray_label(in.lang, "未接管", "Not taking over"));
}

}  // namespace

std::string_view tray_label(std::string_view lang, std::string_view chinese,
                            std::string_view english) {
  // Returns one of the views passed in, so the result lives no longer than that argument's text;
  // the callers here pass literals.
  return lang == "en" ? english : chinese;
}

std::vector<TrayMenuEntry> build_tray_model(const TrayInputs& in) {
  const std::string_view lang = in.lang;
  std::string proxy_label =
      in.proxy_port ? std::string(tray_label(lang, "系统代理：已开启", "System Proxy: On")) +
                          port_suffix(*in.proxy_port)
                    : std::string(tray_label(lang, "系统代理：已关闭", "System Proxy: Off"));
  const std::string mode = std::string(mode_label(lang, in.mode));

  std::vector<TrayMenuEntry> modes;
  modes.push_back(item("mode-direct", tray_label(lang, "直连", "Direct"), true, in.mode == "direct"));
  modes.push_back(item("mode-rule", tray_label(lang, "规则", "Rule"), true, in.mode == "rule"));
  modes.push_back(item("mode-global", tray_label(lang, "全局", "Global"), true, in.mode == "global"));

  std::vector<TrayMenuEntry> profiles;
  for (const TrayProfile& profile : in.profiles) {
    // The comparison gives false, not an absent value, when no profile is active, so every profile
    // stays a check item.
    profiles.push_back(item("profile-" + profile.id, profile.name, true,
                            in.active_profile && *in.active_profile == profile.id));
  }

  std::vector<TrayMenuEntry> model;
  model.push_back(item("toggle-proxy", proxy_label));
  // Disabled because it only informs; the click handler has no case for its id.
  model.push_back(item("tray-status", mode + " · " + takeover_text(in), false));
  model.push_back(separator());
  model.push_back(separator());
  model.push_back(submenu(std::string(tray_label(lang, "模式", "Mode")) + "：" + mode, std::move(modes)));
  model.push_back(submenu(std::string(tray_label(lang, "配置", "Profiles")), std::move(profiles)));
  model.push_back(separator());
  model.push_back(item("tray-copy-terminal",
                       tray_label(lang, "复制终端代理命令", "Copy terminal proxy command")));
  model.push_back(item("open", tray_label(lang, "打开主窗口", "Open Window")));
  model.push_back(separator());
  model.push_back(item("quit", tray_label(lang, "退出（还原系统代理）", "Quit (restore proxy)")));
  model.push_back(item("quit-light", tray_label(lang, "轻量退出（保留内核与代理）",
                                                "Lightweight quit (keep core & proxy)")));
  return model;
}

// The values are read one after another, so a change in between can leave the copy mixed, for
// example an old language with a new mode.
TrayInputs read_tray_inputs(AppState& state) {
  TrayInputs in;
  in.lang = state.store.lock()->handle.store.ui.lang;
  // Without a sysproxy manager the port stays empty and the menu shows the proxy as off.
  if (state.sysproxy) in.proxy_port = state.sysproxy->current_port();
  in.tun = state.store.lock()->handle.store.engine.tun_enable;
  in.mode = state.mode_cache->mode();
  {
    // One lock covers the list and the active id, so the mark is matched against the profiles of
    // the same moment. The block ends it before the return.
    auto loaded = state.store.lock();
    for (const auto& profile : loaded->handle.store.profiles) {
      in.profiles.push_back(TrayProfile{profile.id, profile.name});
    }
    in.active_profile = loaded->handle.store.active_profile;
  }
  return in;
}

std::vector<TrayMenuEntry> build_tray_model(App& app) {
  const auto state = app.state<AppState>();
  if (!state) return {};
  return build_tray_model(read_tray_inputs(*state));
}

// The same port serves both schemes: with 7890, https_proxy and http_proxy get an http URL and
// all_proxy a socks5 one, all ending in :7890.
std::string terminal_proxy_text(std::uint16_t port) {
  const std::string http = "http://127.0.0.1:" + std::to_string(port);
  return "export https_proxy=" + http + " http_proxy=" + http +
         " all_proxy=socks5://127.0.0.1:" + std::to_string(port);
}

}  // namespace korvalen::desktop
