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

namespace korvalen::desktop {

// Process-wide engine settings; call once, before the first evaluation. WebAssembly is turned
// off: its memories are mapped by the engine directly and would escape the memory budget.
void configure_script_engine();

// One fresh context. Making the first one starts the engine, which reserves its address space
// then; limits on the address space belong after that.
class ScriptContext {
 public:
  static Result<ScriptContext, overrides::ScriptErrorKind> create();

  ScriptContext(ScriptContext&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)) {}
  ScriptContext& operator=(ScriptContext&&) = delete;
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;
  ~ScriptContext();

  // Evaluates `program` as a classic script. Its completion value must be a string: the result
  // is that string as UTF-8. Failures: the engine's stack-overflow or out-of-memory error is
  // Budget, every other error of parsing or evaluation Runtime; a completion value that is not a
  // string is NotObject; a string longer than `max_result_units` UTF-16 units, or its UTF-8 form
  // longer than `max_result_bytes`, is Budget.
  Result<std::string, overrides::ScriptErrorKind> evaluate(std::string_view program,
                                                           std::size_t max_result_units,
                                                           std::size_t max_result_bytes);

 private:
  explicit ScriptContext(OpaqueJSContext* context) : context_(context) {}
  OpaqueJSContext* context_;
};

}  // namespace korvalen::desktop
