#pragma once

// The steps a new user takes in the main window, driven as a user drives them: real clicks on the
// page's buttons and keystrokes into its fields through the driver. Each step waits until the
// page shows the state it leads to and answers whether it got there; the test then checks the
// backend's or the engine's side. Written for the English texts: a step that pictures its state
// switches language and theme only for the pictures and comes back to English and light.

#include <filesystem>
#include <iostream>
#include <string>

#include "webdriver_session.h"

namespace korvalen::desktop::testing {

// Hands an event to the page's sink the way the shell delivers events.
inline bool deliver_event(DesktopSession& session, const std::string& event,
                          const std::string& payload_json) {
  return session
      .execute("window.__korvalen.__deliver(" + Json(event).dump() + ", " +
               Json(payload_json).dump() + "); return true;")
      .has_value();
}

// What a failed window test leaves behind: the window as
// `<artifacts>/e2e-failures/<prefix><test>.png` and the start of the driver's log on standard error.
inline void report_failed_window(DesktopSession& session, const std::string& prefix,
                                 const std::string& test) {
  const auto path =
      std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / "e2e-failures" / (prefix + test + ".png");
  if (session.save_screenshot(path)) std::cerr << "screenshot: " << path << "\n";
  std::cerr << session.output().substr(0, 20000) << "\n";
}

// Clicks the entry `label` of the main navigation.
inline bool open_from_navigation(DesktopSession& session, const std::string& label) {
  return session.click(
      "//nav[contains(@class, 'kv-primary-nav')]/button[normalize-space(.) = '" + label + "']",
      "xpath");
}

// Pictures what is on screen now in both languages and both themes as
// `<artifacts>/<prefix><name>-<lang>-<theme>.png`, each once `settled` (a script expression, may
// be "true") holds in that language; ends in English and the light theme.
inline bool picture_step(DesktopSession& session, const std::string& name,
                         const std::string& settled = "true",
                         const std::string& prefix = "getting-started-") {
  bool all = true;
  for (const std::string lang : {"en", "zh"}) {
    for (const std::string theme : {"light", "dark"}) {
      const std::string state = name + "-" + lang + "-" + theme;
      deliver_event(session, "ui://lang", Json(lang).dump());
      deliver_event(session, "ui://theme", Json(theme).dump());
      const bool ready =
          session.wait_for("document.documentElement.lang === " +
                           Json(lang == "zh" ? "zh-CN" : "en").dump() +
                           " && document.documentElement.classList.contains('dark') === " +
                           (theme == "dark" ? "true" : "false") + " && (" + settled + ")") &&
          session.wait_for("document.getAnimations().every((a) => a.playState !== 'running' || "
                           "a.effect.getTiming().iterations === Infinity)") &&
          session.wait_for_paint();
      const auto picture =
          std::filesystem::path(KORVALEN_TEST_ARTIFACTS_DIR) / (prefix + state + ".png");
      if (!ready || !session.save_screenshot(picture)) {
        std::cerr << "no picture of " << state << "\n";
        all = false;
        continue;
      }
      std::cout << "step screenshot: " << picture.string() << "\n";
    }
  }
  deliver_event(session, "ui://lang", Json("en").dump());
  deliver_event(session, "ui://theme", Json("light").dump());
  return all && session.wait_for("document.documentElement.lang === 'en' && "
                                 "!document.documentElement.classList.contains('dark')");
}

// The overview's setup leads to the import dialog; the URL is typed in, the local check accepts
// it, and "＋ Import" fetches it. Done once the dialog has closed and the source is listed.
inline bool import_through_sources_page(DesktopSession& session, const std::string& url,
                                        const std::string& listed_name) {
  return open_from_navigation(session, "Overview") &&
         session.click_text("button", "Import profile") &&
         session.type_into("#profile-url", url) &&
         // The check of a URL answers "remote": the button is enabled then.
         session.wait_for("[...document.querySelectorAll('[role=dialog] button')].some((b) => "
                          "b.textContent.includes('＋ Import') && !b.disabled)") &&
         session.click_text("button", "＋ Import") &&
         session.wait_for("!document.querySelector('#profile-url') && "
                          "document.querySelector('.kv-profiles')?.textContent.includes(" +
                          Json(listed_name).dump() + ")");
}

// "Start core" on the core node of the overview's connection path; done once the node reads
// running.
inline bool start_core_from_overview(DesktopSession& session) {
  return open_from_navigation(session, "Overview") &&
         session.click("//section[contains(@class, 'kv-path')]//button[normalize-space(.) = "
                       "'Start core']",
                       "xpath") &&
         session.wait_for("[...document.querySelectorAll('.kv-path__sub')].some((s) => "
                          "/^running/.test(s.textContent))");
}

// The overview's system proxy switch; done once it is on.
inline bool take_over_system_proxy(DesktopSession& session) {
  return open_from_navigation(session, "Overview") &&
         session.wait_for("!document.querySelector('#kv-setup-system-proxy').disabled") &&
         session.click("#kv-setup-system-proxy") &&
         session.wait_for(
             "document.querySelector('#kv-setup-system-proxy').getAttribute('aria-checked') === "
             "'true'");
}

// The nodes page showing its node cards with flag pictures.
inline bool open_nodes_page(DesktopSession& session) {
  return open_from_navigation(session, "Nodes") &&
         session.wait_for("document.querySelector('.kv-node-card .kv-flag')");
}

// The status line of the node card `node` (its name as the card shows it in text).
inline std::string node_card(const std::string& node) {
  return "[...document.querySelectorAll('.kv-node-card')].find((c) => "
         "c.querySelector('.kv-node-card__name').textContent.includes(" +
         Json(node).dump() + "))";
}

// Selects the node `node` of the shown group by clicking its card; done once it is current.
inline bool select_node(DesktopSession& session, const std::string& node) {
  return session.click("//div[contains(@class, 'kv-node-card') and .//span[contains(@class, "
                       "'kv-node-card__name') and contains(normalize-space(.), '" +
                           node + "')]]",
                       "xpath") &&
         session.wait_for(node_card(node) + "?.classList.contains('is-current')");
}

// "Test latency" for the shown group; done once the batch has ended (the button is back) and
// every card shows a result.
inline bool run_delay_batch(DesktopSession& session) {
  return session.click_text("button", "Test latency") &&
         session.wait_for("![...document.querySelectorAll('.kv-node-card__status')].some((s) => "
                          "s.classList.contains('is-testing')) && "
                          "[...document.querySelectorAll('.kv-nodes__head button')].some((b) => "
                          "b.textContent.includes('Test latency'))");
}

// The site test dialog of the nodes page, "Test all sites"; done once no card is under test.
inline bool test_sites_from_nodes_page(DesktopSession& session) {
  // The dialog enables its buttons once it knows the core runs.
  const std::string test_all = "[...document.querySelectorAll('[role=dialog] button')].find((b) => "
                   "b.textContent.includes('Test all sites'))";
  return session.click_text("button", "Site connectivity") &&
         session.wait_for(test_all + "?.disabled === false") &&
         session.click_text("button", "Test all sites") &&
         session.wait_for("document.querySelectorAll('#kv-site-results .kv-site-card').length === 4 "
                          "&& [...document.querySelectorAll('#kv-site-results .kv-site-card')].every("
                          "(c) => !c.textContent.match(/Testing…|Not tested/))");
}

// Closes the dialog on top.
inline bool close_dialog(DesktopSession& session) {
  return session.click("[role=dialog] button[aria-label='Close']") &&
         session.wait_for("!document.querySelector('[role=dialog]')");
}

// The group editor from the nodes page: "Add group", the name typed in, `member` picked in the
// node list, "Save". Done once the editor is back to the list showing the group.
inline bool create_custom_group(DesktopSession& session, const std::string& name,
                                const std::string& member) {
  return session.click_text("button", "Custom groups") &&
         session.click_text("button", "Add group") &&
         session.type_into("#kv-form-customgroups input.kv-input", name) &&
         session.click("#kv-form-customgroups button.kv-select[aria-label='Concrete nodes']") &&
         session.click("//*[@role='option' and contains(normalize-space(.), '" + member + "')]",
                       "xpath") &&
         session.wait_for("[...document.querySelectorAll('[role=option][aria-selected=true]')].some("
                          "(o) => o.textContent.includes(" +
                          Json(member).dump() + "))") &&
         // Escape, pressed on the chosen option, closes the list.
         session.type_into("[role=option][aria-selected=true]", "\uE00C", false) &&
         session.wait_for("!document.querySelector('[role=option]')") &&
         session.wait_for("[...document.querySelectorAll('[role=dialog] button')].some((b) => "
                          "b.textContent.trim() === 'Save' && !b.disabled)") &&
         session.click("//div[@role='dialog']//button[normalize-space(.) = 'Save']", "xpath") &&
         session.wait_for("document.querySelector('.kv-cg__list')?.textContent.includes(" +
                          Json(name).dump() + ")");
}

}  // namespace korvalen::desktop::testing
