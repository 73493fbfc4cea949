#pragma once

// What a user does on the configuration and monitor pages, as steps a window test strings
// together: each step clicks and types through the page the way a person would (real element
// clicks and keystrokes through the driver) and waits until the page shows the outcome. Each
// answers false when a control could not be reached or the outcome never showed; the bridge
// is left to the tests, for checking the backend afterwards.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../engine/engine_test_support.h"
#include "korvalen/store/store_persistence.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {

// Writes a store whose active profile holds the test profile, its mixed port `mixed_port`, into
// the data directory under a DesktopSession's temporary home (for its `prepare`).
inline bool store_test_profile_in_home(const std::filesystem::path& home,
                                       std::uint16_t mixed_port) {
  store::StoreHandle handle{data_dir_in(home) / "store.json", store_with_test_profile(mixed_port)};
  std::filesystem::create_directories(handle.path.parent_path());
  return store::save_store(handle).has_value();
}

// The configuration file the running core was given.
inline std::string running_configuration(const DesktopSession& session) {
  std::ifstream file(session.data_dir() / "runtime" / "config.yaml", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The XPath of a button whose visible text contains `text`.
inline std::string button_with_text(const std::string& text) {
  return DesktopSession::with_text("button", text);
}

// Opens a page and, when given, one of its workspace tabs, through the primary navigation.
inline bool open_page(DesktopSession& session, const std::string& primary_item,
                      const std::string& tab = "") {
  if (!session.click(DesktopSession::with_text("button", primary_item) +
                         "[contains(@class, 'kv-primary-nav__item')]",
                     "xpath")) {
    return false;
  }
  if (tab.empty()) return true;
  return session.click("//*[contains(@class, 'kv-tabs__tab') and contains(normalize-space(.), '" +
                           tab + "')]",
                       "xpath") &&
         session.wait_for("document.querySelector('.kv-tabs__tab.is-active')?.textContent.includes(" +
                          Json(tab).dump() + ")");
}

// Creates an override of `kind` ("JS script" or "Merge patch" as the dialog names them) named
// `name` from the "Overrides" tab. True once the page shows it.
inline bool create_override_through_page(DesktopSession& session, const std::string& name,
                                         const std::string& kind) {
  if (!open_page(session, "Configuration", "Overrides")) return false;
  if (!session.click(button_with_text("New override"), "xpath")) return false;
  if (!session.type_into("#kv-override-name", name)) return false;
  if (!session.click(button_with_text(kind), "xpath")) return false;
  if (!session.click("//*[@role='dialog']" + button_with_text("Create"), "xpath")) return false;
  return session.wait_for("!document.querySelector('[role=dialog]') && "
                          "document.querySelector('.kv-ov__head h2')?.textContent === " +
                          Json(name).dump());
}

// Creates an override as above, enables it, binds it to the active profile, writes `content`
// into its editor and saves it. True once the page shows the saved text with no unsaved change
// and no operation running.
inline bool save_override_through_page(DesktopSession& session, const std::string& name,
                                       const std::string& kind, const std::string& content) {
  if (!create_override_through_page(session, name, kind)) return false;
  const std::string bind = "document.querySelector('.kv-ov__head [role=switch][aria-label=\"Bind to active profile\"]')";
  const std::string enabled = "document.querySelector('.kv-ov__head [role=switch][aria-label=\"enabled\"]')";
  for (const std::string& toggle : {enabled, bind}) {
    if (!session.wait_for(toggle + " && !" + toggle + ".disabled")) return false;
    if (session.execute("return " + toggle + ".getAttribute('aria-checked');") == Json("true")) continue;
    const auto label = session.execute("return " + toggle + ".getAttribute('aria-label');");
    if (!label || !session.click(".kv-ov__head [role=switch][aria-label=" + label->dump() + "]")) {
      return false;
    }
    if (!session.wait_for(toggle + ".getAttribute('aria-checked') === 'true' && !" + toggle +
                          ".disabled")) {
      return false;
    }
  }
  // The page holds the typed text only once it has taken the keystrokes: a render in between (the
  // lists reloading after the binding land late on a loaded machine) puts the stored text back
  // into the editor. The text is typed until the drawn editor holds it, and the save counts once
  // the program stored it, not when the page merely looks idle (it does before the click lands).
  const std::string editor = "document.querySelector('.kv-ov__editor')";
  const std::string shows_content = editor + "?.value === " + Json(content).dump();
  const auto deadline = deadline_from_now();
  do {
    if (!session.type_into(".kv-ov__editor", content)) return false;
  } while (!(session.wait_for_paint() && session.wait_for(editor + " !== null") &&
             session.execute("return " + shows_content + ";") == Json(true)) &&
           std::chrono::steady_clock::now() < deadline);
  if (!session.click(".kv-ov__actions .kv-button--primary")) return false;
  const auto stored = [&] {
    const std::string answer = session.invoke("list_overrides", "{}");
    if (answer.rfind("ok:", 0) != 0) return false;
    const Json overrides = Json::parse(answer.substr(3), nullptr, false);
    if (!overrides.is_array()) return false;
    for (const Json& item : overrides) {
      if (item.value("name", "") == name && item.value("content", "") == content) return true;
    }
    return false;
  };
  while (!stored()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return session.wait_for(shows_content + " && !" + editor +
                          ".readOnly && "
                          "[...document.querySelectorAll('.kv-ov__actions button')].every((b) => "
                          "!b.disabled)");
}

// Adds a user rule matching the domain `domain` through the "Routing rules" tab's editor with its
// preset target. True once the rule is listed.
inline bool add_rule_through_page(DesktopSession& session, const std::string& domain) {
  if (!open_page(session, "Configuration", "Routing rules")) return false;
  if (!session.wait_for("[...document.querySelectorAll('.kv-rules__toolbar button')].some((b) => "
                        "b.textContent.includes('Add rule') && !b.disabled)")) {
    return false;
  }
  if (!session.click(DesktopSession::with_text("button", "Add rule") +
                         "[ancestor::*[contains(@class, 'kv-rules__toolbar')]]",
                     "xpath")) {
    return false;
  }
  if (!session.type_into("#kv-user-rule-value", domain)) return false;
  if (!session.click("//*[@role='dialog']" + button_with_text("Save"), "xpath")) return false;
  return session.wait_for("!document.querySelector('[role=dialog]') && "
                          "[...document.querySelectorAll('.kv-rules__row')].some((r) => "
                          "r.textContent.includes(" + Json(domain).dump() + "))");
}

// Opens "Restore snapshot" from the "Backup & migrate" menu of the sources tab and restores the
// first listed snapshot whose summary line reads `counts` ("1 profiles · 0 overrides"). True
// once the restore has finished and the dialog has listed the snapshots again.
inline bool restore_snapshot_through_page(DesktopSession& session, const std::string& counts) {
  if (!open_page(session, "Configuration", "Sources")) return false;
  if (!session.click(button_with_text("Backup & migrate"), "xpath")) return false;
  if (!session.click("//*[contains(@class, 'kv-backup__menu')]" + button_with_text("Restore snapshot"),
                     "xpath")) {
    return false;
  }
  if (!session.click("(//*[contains(@class, 'kv-backup__item')][.//p[normalize-space(.) = '" +
                         counts + "']])[1]//button",
                     "xpath")) {
    return false;
  }
  // The restore marks its button busy; the list is read again after a success.
  return session.wait_for("document.querySelector('.kv-backup__item') && "
                          "[...document.querySelectorAll('.kv-backup__item button')].every((b) => "
                          "!b.disabled && !b.getAttribute('aria-busy'))");
}

// Runs the diagnosis from the "Diagnostics" tab of the monitor section. True once its cards show
// and the run button offers a new run.
inline bool run_diagnosis_through_page(DesktopSession& session) {
  if (!open_page(session, "Monitor", "Diagnostics")) return false;
  if (!session.click(button_with_text("Run diagnosis"), "xpath")) return false;
  return session.wait_for("document.querySelector('.kv-diag__cards') && "
                          "[...document.querySelectorAll('.kv-diag button')].some((b) => "
                          "b.textContent.includes('Run again') && !b.disabled)");
}

}  // namespace korvalen::desktop::testing
