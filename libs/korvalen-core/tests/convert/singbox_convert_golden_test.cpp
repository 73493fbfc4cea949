// Whole profiles through convert_to_singbox, compared byte for byte with the expected
// configuration next to each profile in tests/data/convert. KORVALEN_UPDATE_GOLDEN=1 rewrites
// the expected files from the current output (to be reviewed before they are kept).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "korvalen/convert/singbox_convert.h"
#include "korvalen/store/message_language.h"

namespace korvalen::convert {
namespace {

// The directory comes from a macro that the build has to define as a string literal, so the tests
// find their data whatever the working directory is.
std::string data_path(const std::string& name) {
  return std::string(KORVALEN_TEST_DATA_DIR) + "/convert/" + name;
}

// Binary mode keeps line endings as they are on disk, which a byte comparison depends on. A file
// that can't be opened gives an empty string instead of an error, so a missing expected file shows
// up as a mismatch.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The name serves three times: as the stem of the .yaml input, as the stem of the .json result and
// as the suffix of the test name. It must therefore be unique and hold only letters, digits and
// underscores, which GoogleTest requires of such suffixes.
struct GoldenCase {
  std::string name;
  std::uint16_t mixed_port = 7897;
  bool allow_lan = false;
  store::DnsSettings dns;
};

store::DnsSettings custom_dns() {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {"https://dns.example.test:8443/dns-query"};
  dns.direct_nameservers = {"223.5.5.5"};
  return dns;
}

class SingBoxGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SingBoxGolden, MatchesExpectedConfiguration) {
  const GoldenCase& golden = GetParam();
  store::set_message_language("en");
  const auto converted = convert_to_singbox(read_file(data_path(golden.name + ".yaml")),
                                            golden.mixed_port, golden.allow_lan, golden.dns);
  ASSERT_TRUE(converted) << convert_error_message(converted.error());
  const std::string expected_path = data_path(golden.name + ".json");
  // Only the presence of the variable counts, so even the value 0 rewrites the files. The
  // temporary stream closes at the end of its statement, and the comparison below then reads back
  // what was just written.
  if (std::getenv("KORVALEN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << *converted << '\n';
  }
  EXPECT_EQ(*converted + '\n', read_file(expected_path));
}

std::string case_name(const ::testing::TestParamInfo<GoldenCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, SingBoxGolden,
                         ::testing::Values(GoldenCase{"empty_proxies", 7897, false, {}},
                                           GoldenCase{"common_nodes", 7897, false, {}},
                                           GoldenCase{"reject_catch_all", 7897, false, {}},
                                           GoldenCase{"custom_dns", 7890, /*allow_lan=*/true,
                                                      custom_dns()}),
                         case_name);

}  // namespace
}  // namespace korvalen::convert
