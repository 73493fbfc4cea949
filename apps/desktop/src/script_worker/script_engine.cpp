#include "script_worker/script_engine.h"

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalen::desktop {
namespace {

using overrides::ScriptErrorKind;

struct StringReleaser {
  void operator()(OpaqueJSString* text) const { JSStringRelease(text); }
};
using JsString = std::unique_ptr<OpaqueJSString, StringReleaser>;

JsString js_name(const char* ascii) { return JsString(JSStringCreateWithUTF8CString(ascii)); }

// UTF-8 (already checked) to the engine's UTF-16. The C API's own UTF-8 entry point stops at
// the first NUL, which a script may well contain.
std::vector<JSChar> to_utf16(std::string_view text) {
  std::vector<JSChar> units;
  units.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::uint32_t code_point;
    std::size_t length;
    if (lead < 0x80) {
      code_point = lead;
      length = 1;
    } else if (lead < 0xe0) {
      code_point = lead & 0x1fu;
      length = 2;
    } else if (lead < 0xf0) {
      code_point = lead & 0x0fu;
      length = 3;
    } else {
      code_point = lead & 0x07u;
      length = 4;
    }
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3fu);
    }
    at += length;
    if (code_point < 0x10000) {
      units.push_back(static_cast<JSChar>(code_point));
    } else {
      code_point -= 0x10000;
      units.push_back(static_cast<JSChar>(0xd800 + (code_point >> 10)));
      units.push_back(static_cast<JSChar>(0xdc00 + (code_point & 0x3ff)));
    }
  }
  return units;
}

// UTF-16 to UTF-8; a lone surrogate (which well-formed JSON.stringify never leaves) fails.
Result<std::string, ScriptErrorKind> to_utf8(const JSChar* units, std::size_t count,
                                             std::size_t max_bytes) {
  std::string text;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t code_point = units[i];
    if (code_point >= 0xd800 && code_point < 0xdc00 && i + 1 < count && units[i + 1] >= 0xdc00 &&
        units[i + 1] < 0xe000) {
      code_point = 0x10000 + ((code_point - 0xd800) << 10) + (units[++i] - 0xdc00u);
    } else if (code_point >= 0xd800 && code_point < 0xe000) {
      return unexpected(ScriptErrorKind::Json);
    }
    if (code_point < 0x80) {
      text.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      text.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else if (code_point < 0x10000) {
      text.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    } else {
      text.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
    }
    if (text.size() > max_bytes) return unexpected(ScriptErrorKind::Budget);
  }
  return text;
}

// A string property of an object, or nothing (a missing property, a getter that throws, a value
// that is not a string).
std::optional<std::string> string_property(JSContextRef context, JSValueRef value,
                                           const char* name) {
  if (!JSValueIsObject(context, value)) return std::nullopt;
  JSValueRef exception = nullptr;
  JSObjectRef object = JSValueToObject(context, value, &exception);
  if (exception != nullptr || object == nullptr) return std::nullopt;
  JSValueRef property = JSObjectGetProperty(context, object, js_name(name).get(), &exception);
  if (exception != nullptr || !JSValueIsString(context, property)) return std::nullopt;
  JsString text(JSValueToStringCopy(context, property, nullptr));
  if (!text) return std::nullopt;
  auto utf8 = to_utf8(JSStringGetCharactersPtr(text.get()), JSStringGetLength(text.get()), 4096);
  if (!utf8) return std::nullopt;
  return std::move(*utf8);
}

// The engine reports running out of stack, and out of memory for a buffer it cannot map, with
// these RangeErrors. A script could throw an equal error itself; it then only gets a different
// failure text for the same failed run.
bool is_engine_limit_error(JSContextRef context, JSValueRef exception) {
  if (string_property(context, exception, "name") != "RangeError") return false;
  const std::optional<std::string> message = string_property(context, exception, "message");
  return message == "Maximum call stack size exceeded." || message == "Out of memory";
}

// Contexts are made in one group, so they share one virtual machine that lives as long as the
// process. A worker ends right after its one evaluation and has no use for tearing the machine
// down; tests that make several contexts spare the engine's teardown too, whose shared_ptr
// release the undefined-behaviour sanitizer misreads across the library boundary.
JSContextGroupRef process_context_group() {
  static const JSContextGroupRef group = JSContextGroupCreate();
  return group;
}

void remove_global(JSContextRef context, const char* name) {
  JSObjectDeleteProperty(context, JSContextGetGlobalObject(context), js_name(name).get(), nullptr);
}

}  // namespace

void configure_script_engine() { jsc_options_set_boolean("useWasm", FALSE); }

ScriptSource ScriptSource::from_utf8(std::string_view program) {
  const std::vector<JSChar> units = to_utf16(program);
  return ScriptSource(JSStringCreateWithCharacters(units.data(), units.size()));
}

ScriptSource::~ScriptSource() {
  if (text_ != nullptr) JSStringRelease(text_);
}

Result<ScriptContext, ScriptErrorKind> ScriptContext::create() {
  JSGlobalContextRef context = JSGlobalContextCreateInGroup(process_context_group(), nullptr);
  if (context == nullptr) return unexpected(ScriptErrorKind::Runtime);
  remove_global(context, "console");
  remove_global(context, "WebAssembly");
  return ScriptContext(context);
}

ScriptContext::~ScriptContext() {
  if (context_ == nullptr) return;
  forget_completion();
  JSGlobalContextRelease(context_);
}

void ScriptContext::forget_completion() {
  if (completion_ != nullptr) JSValueUnprotect(context_, std::exchange(completion_, nullptr));
}

Result<void, ScriptErrorKind> ScriptContext::run(const ScriptSource& source) {
  forget_completion();
  JSValueRef exception = nullptr;
  JSValueRef completion = JSEvaluateScript(context_, source.get(), nullptr, nullptr, 1, &exception);
  if (exception != nullptr) {
    return unexpected(is_engine_limit_error(context_, exception) ? ScriptErrorKind::Budget
                                                                 : ScriptErrorKind::Runtime);
  }
  if (completion != nullptr) {
    JSValueProtect(context_, completion);
    completion_ = completion;
  }
  return {};
}

Result<std::string, ScriptErrorKind> ScriptContext::completion_text(std::size_t max_result_units,
                                                                    std::size_t max_result_bytes) {
  if (completion_ == nullptr || !JSValueIsString(context_, completion_)) {
    return unexpected(ScriptErrorKind::NotObject);
  }
  JsString result(JSValueToStringCopy(context_, completion_, nullptr));
  if (!result) return unexpected(ScriptErrorKind::Runtime);
  const std::size_t length = JSStringGetLength(result.get());
  if (length > max_result_units) return unexpected(ScriptErrorKind::Budget);
  return to_utf8(JSStringGetCharactersPtr(result.get()), length, max_result_bytes);
}

Result<std::string, ScriptErrorKind> ScriptContext::evaluate(std::string_view program,
                                                             std::size_t max_result_units,
                                                             std::size_t max_result_bytes) {
  KV_TRY_VOID(run(ScriptSource::from_utf8(program)));
  return completion_text(max_result_units, max_result_bytes);
}

}  // namespace korvalen::desktop
