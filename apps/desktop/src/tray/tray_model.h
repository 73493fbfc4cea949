#pragma once

// The tray menu as data: what the menu shows is read from AppState into TrayInputs (each value
// copied under its own lock, one lock at a time) and turned into a list of TrayMenuEntry, which
// the tray icon turns into native menu items. The menu is never edited in place: every rebuild
// makes the whole list anew.
//
// The labels are in English only when the stored UI language is exactly "en" (case-sensitive,
// untrimmed); every other value gives Chinese. This is not the message language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace korvalen::desktop {

class AppState;

struct TrayMenuEntry {
  enum class Type { Item, Submenu, Separator };
  Type type = Type::Item;
  std::string id;  // items only: what the click event carries
  std::string label;
  bool enabled = true;
  std::optional<bool> checked;  // items only: a check item when present
  std::vector<TrayMenuEntry> children;  // submenus only
};

struct TrayProfile {
  std::string id;
  std::string name;
};

// What the menu shows, copied out of AppState.
struct TrayInputs {
  std::string lang;
  std::optional<std::uint16_t> proxy_port;  // present while the own system proxy is enabled
  bool tun = false;
  std::string mode = "rule";
  std::vector<TrayProfile> profiles;  // store order
  std::optional<std::string> active_profile;
};

inline constexpr std::string_view kTrayTooltip = "Korvalen";

std::string_view tray_label(std::string_view lang, std::string_view chinese,
                            std::string_view english);

std::vector<TrayMenuEntry> build_tray_model(const TrayInputs& inputs);

// Reads the inputs from `state`, one lock at a time, never two together.
TrayInputs read_tray_inputs(AppState& state);

// The model for the registered AppState; empty when there is none.
std::vector<TrayMenuEntry> build_tray_model(App& app);

// The shell command that points a terminal's programs at the local mixed port, in POSIX shell
// form, without a line end.
std::string terminal_proxy_text(std::uint16_t port);

}  // namespace korvalen::desktop
