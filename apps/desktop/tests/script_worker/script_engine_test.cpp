#include "script_worker/script_engine.h"

#include <gtest/gtest.h>

// The engine keeps pointers to some of its malloc'd blocks only inside memory it maps itself,
// which the leak checker of sanitizer builds does not scan: those blocks look leaked when this
// process ends. The engine's own leaks are not ours to find.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace korvalen::desktop {
namespace {

TEST(ScriptContextTest, ReportsEachFailureKind) {
  auto context = ScriptContext::create();
  ASSERT_TRUE(context);
  using overrides::ScriptErrorKind;
  EXPECT_EQ(context->evaluate("'x'", 10, 10).value(), "x");
  EXPECT_EQ(context->evaluate("1", 10, 10).error(), ScriptErrorKind::NotObject);
  EXPECT_EQ(context->evaluate("(", 10, 10).error(), ScriptErrorKind::Runtime);
  EXPECT_EQ(context->evaluate("throw new RangeError('mine')", 10, 10).error(),
            ScriptErrorKind::Runtime);
  EXPECT_EQ(context->evaluate("(function f() { return f() })()", 10, 10).error(),
            ScriptErrorKind::Budget);
  EXPECT_EQ(context->evaluate("'x'.repeat(11)", 10, 100).error(), ScriptErrorKind::Budget);
  // Ten UTF-16 units, but twenty UTF-8 bytes.
  EXPECT_EQ(context->evaluate("'é'.repeat(10)", 10, 19).error(), ScriptErrorKind::Budget);
  EXPECT_EQ(context->evaluate("'é'.repeat(10)", 10, 20).value().size(), 20u);
  EXPECT_EQ(context->evaluate("'\\uD800'", 10, 10).error(), ScriptErrorKind::Json);
  EXPECT_EQ(context->evaluate("typeof console + typeof WebAssembly", 100, 100).value(),
            "undefinedundefined");
}

}  // namespace
}  // namespace korvalen::desktop
