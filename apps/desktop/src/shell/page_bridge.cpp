#include "shell/page_bridge.h"

#include <nlohmann/json.hpp>

namespace korvalen::desktop {
namespace {

// A JavaScript string literal of `text`; ASCII-only, so no line separator can end it early.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The handler is captured before any page script runs, so a page that replaces
// window.webkit later cannot reroute the calls. Every call is answered by the native side
// exactly once: it resolves with the result's JSON text or rejects with the error's.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.__korvalen) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.korvalen;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var version = __VERSION__;
  var sink = null;
  function invoke(command, argsJson) {
    if (!post) return Promise.reject(new Error('Korvalen bridge is not available'));
    var args = argsJson === undefined || argsJson === null ? '{}' : String(argsJson);
    return post({ command: String(command), args: args }).then(function (reply) {
      return String(reply);
    });
  }
  function subscribe(next) {
    sink = typeof next === 'function' ? next : null;
  }
  function appVersion() {
    return Promise.resolve(version);
  }
  var bridge = { invoke: invoke, subscribe: subscribe, appVersion: appVersion };
  Object.defineProperty(bridge, '__deliver', {
    value: function (event, payloadJson) {
      if (!sink) return;
      try {
        sink(event, payloadJson);
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  });
  Object.defineProperty(window, '__korvalen', { value: Object.freeze(bridge) });
})();
)JS";

constexpr std::string_view kViolationRecorder = R"JS((function () {
  var seen = [];
  Object.defineProperty(window, '__korvalenPolicyViolations', { value: seen });
  document.addEventListener('securitypolicyviolation', function (event) {
    seen.push({ directive: event.violatedDirective, blocked: event.blockedURI,
                sample: event.sample || '' });
  }, true);
})();
)JS";

}  // namespace

std::string page_bridge_script(std::string_view app_version) {
  std::string script(kBridgeTemplate);
  constexpr std::string_view kMarker = "__VERSION__";
  script.replace(script.find(kMarker), kMarker.size(), js_string(app_version));
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__korvalen && window.__korvalen.__deliver(" + js_string(event) + ", " +
         js_string(payload_json) + ");";
}

std::string policy_violation_recorder_script() { return std::string(kViolationRecorder); }

}  // namespace korvalen::desktop
