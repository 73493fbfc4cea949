#pragma once

// Evaluates one program in a fresh JavaScriptCore context that holds the standard built-in
// objects only: the engine's `console` and `WebAssembly` are removed, and nothing of the host
// (no function of ours, no file, network or module loading) is ever added.

#include <string>
#include <string_view>
#include <utility>

#include "korvalen/base/result.h"
#include "korvalen/overrides/script_error.h"

struct OpaqueJSContext;
struct OpaqueJSString;
struct OpaqueJSValue;

namespace korvalen::desktop {

// A program in the engine's own string form (UTF-16), made before the evaluation so that the
// copy is not part of it.
class ScriptSource {
 public:
  // `program` must be valid UTF-8; NUL characters are kept.
  static ScriptSource from_utf8(std::string_view program);

  ScriptSource(ScriptSource&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  ScriptSource& operator=(ScriptSource&&) = delete;
  ScriptSource(const ScriptSource&) = delete;
  ScriptSource& operator=(const ScriptSource&) = delete;
  ~ScriptSource();

  OpaqueJSString* get() const { return text_; }

 private:
  explicit ScriptSource(OpaqueJSString* text) : text_(text) {}
  OpaqueJSString* text_;
};

// Process-wide engine settings; call once, before the first evaluation. WebAssembly is turned
// off: its memories are mapped by the engine directly and would escape the memory budget.
void configure_script_engine();

// One fresh context. Making the first one starts the engine, which reserves its address space
// then; limits on the address space belong after that.
class ScriptContext {
 public:
  static Result<ScriptContext, overrides::ScriptErrorKind> create();

  ScriptContext(ScriptContext&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)),
        completion_(std::exchange(other.completion_, nullptr)) {}
  ScriptContext& operator=(ScriptContext&&) = delete;
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;
  ~ScriptContext();

  // Evaluates `source` as a classic script and keeps its completion value for
  // completion_text: reading the result is left to that call, so that a caller can bracket the
  // script's own work. Failures: the engine's stack-overflow or out-of-memory error is Budget,
  // every other error of parsing or evaluation Runtime.
  Result<void, overrides::ScriptErrorKind> run(const ScriptSource& source);

  // The completion value of the last run as UTF-8. It must be a string: anything else is
  // NotObject; a string longer than `max_result_units` UTF-16 units, or its UTF-8 form longer
  // than `max_result_bytes`, is Budget.
  Result<std::string, overrides::ScriptErrorKind> completion_text(std::size_t max_result_units,
                                                                  std::size_t max_result_bytes);

  // run and completion_text of `program`.
  Result<std::string, overrides::ScriptErrorKind> evaluate(std::string_view program,
                                                           std::size_t max_result_units,
                                                           std::size_t max_result_bytes);

 private:
  explicit ScriptContext(OpaqueJSContext* context) : context_(context) {}
  void forget_completion();

  OpaqueJSContext* context_;
  // Protected from the collector while it is kept.
  const OpaqueJSValue* completion_ = nullptr;
};

}  // namespace korvalen::desktop
