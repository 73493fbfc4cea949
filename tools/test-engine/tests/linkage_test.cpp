// The test engine shares no reading with the client: its executable holds neither the client's
// YAML reader (korvalen::yaml, over libfyaml) nor the client's JSON reader, so that a fault in
// the client's writing can never be read back as it was meant.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// The demangled names of the symbols the executable defines or needs.
std::string symbols_of(const char* path) {
  std::string text;
  const std::string command = std::string("nm -C --defined-only ") + path +
                              " 2>/dev/null; nm -C -D " + path + " 2>/dev/null; ldd " + path +
                              " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[65536];
  for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    text.append(chunk, got);
  }
  ::pclose(pipe);
  return text;
}

TEST(TestEngineLinkage, NoClientReaderInTheEngine) {
  const std::string symbols = symbols_of(KORVALEN_TEST_ENGINE);
  ASSERT_NE(symbols.find("korvalen::test_engine::"), std::string::npos)
      << "nm found no symbols to look at";
  EXPECT_EQ(symbols.find("korvalen::yaml::"), std::string::npos);
  EXPECT_EQ(symbols.find("korvalen::json::"), std::string::npos);
  EXPECT_EQ(symbols.find("fy_parse"), std::string::npos);
  EXPECT_EQ(symbols.find("libfyaml"), std::string::npos);
}

}  // namespace
