/*
 * Pins the JSON form of a core descriptor and the file that stores it. One sample value is
 * formatted, parsed back and compared, then a table of texts marks the limits of what the parser
 * accepts. The file tests write the same sample into a temporary directory, where the stored bytes
 * must equal the formatter's output. Reading gives no descriptor both for an absent file and for
 * an invalid one, whereas a failed write returns an error text.
 */
#include "engine/core_descriptor.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// Every optional field is set, and the config holds newlines and quotes so that the exact-form
// test also covers JSON escaping. Tests that need the short form reset the three optionals
// themselves.
CoreDescriptor sample() {
  CoreDescriptor descriptor;
  descriptor.port = 9090;
  descriptor.secret = "0123456789abcdef4123856789abcdef";
  descriptor.pid = 4242;
  descriptor.binary_path = fs::path("/home/u/.local/share/com.tamsell.korvalen/mihomo");
  descriptor.config = "mixed-port: 7890\nmode: \"rule\"\n";
  descriptor.start_time = 123456;
  return descriptor;
}

TEST(FormatCoreDescriptor, WritesTheExactCompactForm) {
  EXPECT_EQ(format_core_descriptor(sample()),
            R"({"binary_path":"/home/u/.local/share/com.tamsell.korvalen/mihomo",)"
            R"("config":"mixed-port: 7890\nmode: \"rule\"\n","pid":4242,"port":9090,)"
            R"("secret":"0123456789abcdef4123856789abcdef","start_time":123456})");
  // Unset optionals are not treated alike: binary_path and config are written as null, while
  // start_time is left out altogether.
  CoreDescriptor bare = sample();
  bare.config.reset();
  bare.binary_path.reset();
  bare.start_time.reset();
  EXPECT_EQ(format_core_descriptor(bare),
            R"({"binary_path":null,"config":null,"pid":4242,"port":9090,)"
            R"("secret":"0123456789abcdef4123856789abcdef"})");
}

TEST(ParseCoreDescriptor, ReadsWhatItWrites) {
  EXPECT_EQ(parse_core_descriptor(format_core_descriptor(sample())), sample());
  CoreDescriptor bare = sample();
  bare.config.reset();
  bare.binary_path.reset();
  bare.start_time.reset();
  EXPECT_EQ(parse_core_descriptor(format_core_descriptor(bare)), bare);
}

// Numbers must be JSON integers within their field's width: port 65535 passes and 70000 does not,
// pid 4294967295 passes and 4294967296 does not, and 1.0 is refused although it equals 1. Unknown
// keys and surrounding whitespace are tolerated, but a repeated key or text after the object
// rejects the whole descriptor.
TEST(ParseCoreDescriptor, AcceptsOnlyValidDescriptors) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"port":1,"secret":"s","pid":2})", true},
      {R"({"port":65535,"secret":"","pid":4294967295})", true},
      {R"({"port":1,"secret":"s","pid":2,"extra":[1,{"x":null}]})", true},
      {R"({"port":1,"secret":"s","pid":2,"binary_path":null,"config":null})", true},
      {R"({"port":1,"secret":"s","pid":2,"start_time":null})", true},
      {R"({"port":1,"secret":"s","pid":2,"start_time":18446744073709551615})", true},
      {R"({"port":1,"secret":"s","pid":2,"start_time":-5})", false},
      {R"({"port":1,"secret":"s","pid":2,"start_time":"5"})", false},
      {" \n\t{\"port\":1,\"secret\":\"s\",\"pid\":2}\r\n ", true},
      {R"({"port":70000,"secret":"s","pid":2})", false},
      {R"({"port":-1,"secret":"s","pid":2})", false},
      {R"({"port":1.0,"secret":"s","pid":2})", false},
      {R"({"port":"1","secret":"s","pid":2})", false},
      {R"({"port":1,"secret":"s","pid":4294967296})", false},
      {R"({"port":1,"pid":2})", false},
      {R"({"secret":"s","pid":2})", false},
      {R"({"port":1,"secret":"s"})", false},
      {R"({"port":1,"secret":null,"pid":2})", false},
      {R"({"port":1,"secret":"s","pid":2,"pid":3})", false},
      {R"({"port":1,"secret":"s","pid":2,"config":5})", false},
      {R"({"port":1,"secret":"s","pid":2,"binary_path":["a"]})", false},
      {R"({"port":1,"secret":"s","pid":2}x)", false},
      {R"({"port":1,"secret":"s","pid":2}{})", false},
      {R"([1,"s",2])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_core_descriptor(c.text).has_value(), c.valid) << c.text;
  }
  // Keys may come in any order, and an optional that is missing reads as unset, just as null does
  // in the round trip above.
  const auto missing_optionals = parse_core_descriptor(R"({"pid":2,"secret":"s","port":1})");
  ASSERT_TRUE(missing_optionals.has_value());
  EXPECT_FALSE(missing_optionals->binary_path.has_value());
  EXPECT_FALSE(missing_optionals->config.has_value());
  EXPECT_FALSE(missing_optionals->start_time.has_value());
}

class CoreDescriptorFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "core-descriptor.json"; }
  std::string read_back() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir temp_;
  // Refers into temp_, so temp_ has to be declared before it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(CoreDescriptorFileTest, WritesOwnerOnlyAndReadsBack) {
  ASSERT_TRUE(write_core_descriptor_file(dir_, sample()).has_value());
  EXPECT_EQ(read_back(), format_core_descriptor(sample()));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The file holds the core's secret, so no group or other permission bit may be set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_core_descriptor(dir_), sample());

  remove_core_descriptor_file(dir_);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(read_core_descriptor(dir_).has_value());
  remove_core_descriptor_file(dir_);  // an absent file is no error
}

// Port 70000 makes the text invalid. Reading must not delete it: only
// remove_core_descriptor_file() takes the file away.
TEST_F(CoreDescriptorFileTest, AnInvalidFileCountsAsNoneAndStays) {
  std::ofstream(file(), std::ios::binary) << R"({"port":70000,"secret":"s","pid":2})";
  EXPECT_FALSE(read_core_descriptor(dir_).has_value());
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(CoreDescriptorFileTest, AWriteIntoAMissingDirectoryReturnsItsError) {
  // The writer does not create the directory; a caller has to make it first or handle the error.
  auto written = write_core_descriptor_file(dir_ / "absent", sample());
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace korvalen::desktop
