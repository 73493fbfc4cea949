/*
 * These tests convert small profiles and compare the resulting group outbounds, covering probe
 * intervals, selector defaults, options that leave no trace, and member lists. Most profiles hold
 * the proxy "n" and the group "G"; the member test writes its own, because it needs several groups
 * and proxies. The conversion runs over the whole profile, so a refusal anywhere in it shows up
 * here as a failed expectation.
 */
#include "korvalen/convert/group_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_util.h"

namespace korvalen::convert {
namespace {

using nlohmann::json;
using testing::convert_json;
using testing::group_profile;
using testing::outbound;

json group_outbound(std::string_view fields) {
  return outbound(convert_json(group_profile(fields)), "G");
}

// An absent interval and an interval of 0 both become 300s. sing-box requires the interval not to
// exceed the idle timeout, which is 30 minutes by default, so 1800 needs no idle_timeout while
// 1801 must raise it to 1801s.
TEST(GroupConversion, UrlTestInterval) {
  struct Case {
    std::string interval;
    std::string expected;
    bool idle_timeout;
  };
  for (const Case& c : std::vector<Case>{{"", "300s", false},
                                         {", interval: 0", "300s", false},
                                         {", interval: 1800", "1800s", false},
                                         {", interval: 1801", "1801s", true},
                                         {", interval: 9223372036", "9223372036s", true}}) {
    // Each interval text brings its own leading comma, so the empty one leaves the field out
    // altogether.
    const json group = group_outbound("type: url-test, proxies: [n], tolerance: 150" + c.interval);
    EXPECT_EQ(group["interval"], c.expected) << c.interval;
    EXPECT_EQ(group.contains("idle_timeout"), c.idle_timeout) << c.interval;
    if (c.idle_timeout) {
      EXPECT_EQ(group["idle_timeout"], c.expected);
    }
    EXPECT_EQ(group["tolerance"], 150);
    EXPECT_EQ(group["url"], kDefaultProbeUrl);
  }
}

// A default-selected that names no member falls back to the first member, here DIRECT. The second
// profile names the second member, which shows that the value is really read.
TEST(GroupConversion, SelectorDefaultAndHarmlessOptions) {
  EXPECT_EQ(group_outbound("type: select, proxies: [DIRECT, n], default-selected: gone")["default"],
            "DIRECT");
  EXPECT_EQ(group_outbound("type: select, proxies: [DIRECT, n], default-selected: n")["default"],
            "n");
  // Values that mean what sing-box does anyway.
  const json group = group_outbound(
      "type: select, proxies: [n], interval: 0, url: 'https://www.gstatic.com/generate_204', "
      "expected-status: '  ', lazy: null, disable-udp: null, timeout: 0, max-failed-times: null, "
      "exclude-filter: '', empty-fallback: COMPATIBLE, include-all-providers: 0, filter: HK");
  // The whole object is compared, so an option that leaked into the output would fail here. The
  // member "n" also stays although the filter text does not match it.
  EXPECT_EQ(group, json::parse(R"({"type":"selector","tag":"G","outbounds":["n"],"default":"n"})"));
}

TEST(GroupConversion, Members) {
  // Later groups and the group itself are outbounds a member may name.
  const json config = convert_json(
      "proxies:\n  - {name: b, type: socks5, server: s, port: 1}\n"
      "  - {name: a, type: socks5, server: s, port: 1}\n"
      "proxy-groups:\n  - {name: G, type: select, include-all-proxies: true, proxies: [a]}\n"
      "  - {name: H, type: select, proxies: [H, I]}\n  - {name: I, type: select, proxies: [G]}\n");
  // The listed members come first, then all proxies sorted by name, though the profile declares b
  // before a. The repeated "a" is kept.
  EXPECT_EQ(outbound(config, "G")["outbounds"], json({"a", "a", "b"}));
  EXPECT_EQ(outbound(config, "H")["outbounds"], json({"H", "I"}));
}

}  // namespace
}  // namespace korvalen::convert
