// The floor of a script worker's start: a program that links JavaScriptCore alone, makes one
// context, evaluates one expression and ends the way the worker ends (no teardown).

#include <JavaScriptCore/JavaScript.h>

#include <cstdlib>

int main() {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  JSStringRef source = JSStringCreateWithUTF8CString("JSON.stringify({ok: 1})");
  JSValueRef value = JSEvaluateScript(context, source, nullptr, nullptr, 1, nullptr);
  std::_Exit(value != nullptr && JSValueIsString(context, value) ? 0 : 1);
}
