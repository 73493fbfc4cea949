// Editing kioslaverc's proxy group leaves everything else in the file as it was, and reads
// values the way KConfig does (kreadconfig5 is the judge in the desktop tests).

#include "proxy/kconfig_ini.h"

#include <gtest/gtest.h>

#include "korvalen/platform/proxy_settings.h"

namespace korvalen::platform {
namespace {

constexpr std::string_view kGroup = "Proxy Settings";

TEST(KConfigIni, ReplacesOnlyTheNamedKeysOfTheGroup) {
  const std::string document =
      "# kept\n[Cache]\nhttpProxy=not ours\n\n[Proxy Settings]\nProxyType=4\n"
      "httpProxy[$e]=$HTTP_PROXY\nNoProxyFor[de]=localised\nAuthMode=0\n\n[Other]\nx=1\n";
  // nullopt removes a key. The old httpProxy[$e] line goes with httpProxy, or two entries would
  // compete, while NoProxyFor[de] is a localised entry of its own and stays. New lines land after
  // AuthMode, ahead of the blank line that ends the group.
  const std::string edited = set_kconfig_values(
      document, kGroup,
      {{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 7897"}, {"NoProxyFor", std::nullopt}});
  EXPECT_EQ(edited,
            "# kept\n[Cache]\nhttpProxy=not ours\n\n[Proxy Settings]\nNoProxyFor[de]=localised\n"
            "AuthMode=0\nProxyType=1\nhttpProxy=http://127.0.0.1 7897\n\n[Other]\nx=1\n");
  EXPECT_EQ(read_kconfig_value(edited, kGroup, "httpProxy"), "http://127.0.0.1 7897");
  EXPECT_EQ(read_kconfig_value(edited, "Cache", "httpProxy"), "not ours");
  EXPECT_EQ(read_kconfig_value(edited, kGroup, "NoProxyFor"), std::nullopt);
}

TEST(KConfigIni, AddsTheGroupWhenMissingAndDropsItWhenEmptied) {
  const std::string added = set_kconfig_values("[General]\na=b\n", kGroup, {{"ProxyType", "1"}});
  EXPECT_EQ(added, "[General]\na=b\n\n[Proxy Settings]\nProxyType=1\n");
  // Removing the last key takes the group header too, but the blank line that was put before it
  // stays.
  EXPECT_EQ(set_kconfig_values(added, kGroup, {{"ProxyType", std::nullopt}}), "[General]\na=b\n\n");
  // A removal alone must not create the group.
  EXPECT_EQ(set_kconfig_values("", kGroup, {{"ProxyType", std::nullopt}}), "");
}

TEST(KConfigIni, EscapesAsKConfigDoes) {
  const std::string document = set_kconfig_values("", kGroup, {{"k", " lead\\tab\there\nnext "}});
  // Only the outer spaces become \s, as a reader would trim them; the inner backslash, tab and
  // newline are escaped wherever they stand.
  EXPECT_EQ(document, "[Proxy Settings]\nk=\\slead\\\\tab\\there\\nnext\\s\n");
  EXPECT_EQ(read_kconfig_value(document, kGroup, "k"), " lead\\tab\there\nnext ");
  // Blanks before a key are ignored, and of two entries for one key the later wins.
  EXPECT_EQ(read_kconfig_value("[Proxy Settings]\n  k =  v w  \nk=last\n", kGroup, "k"), "last");
}

TEST(ProxyText, HostsAndBypassEntriesComeBackUnchanged) {
  // These hosts hold the characters that the server text itself uses, such as ';' between entries,
  // '=' after the scheme and ':' before the port.
  for (const std::string host : {"proxy.corp", "::1", "a;b=c", "[weird]", "50%", " sp "}) {
    const std::string server = "http=" + server_endpoint_text({host, 8080});
    EXPECT_EQ(server_endpoint(server, "http"), (ProxyHostPort{host, 8080})) << server;
  }
  // Unicode white space around entries and values is not part of them.
  EXPECT_EQ(server_endpoint("\xC2\xA0 HTTP = a:1\xE3\x80\x80;https=b:2", "http"),
            (ProxyHostPort{"a", 1}));
  // "a;b" contains a separator, and the empty last entry must survive the round trip as well.
  const std::vector<std::string> hosts = {"localhost", "10.0.0.0/8", "*.local", "a;b", ""};
  EXPECT_EQ(bypass_hosts(bypass_text(hosts)), hosts);
  // Empty text means no entries, not one empty entry.
  EXPECT_TRUE(bypass_hosts("").empty());
}

}  // namespace
}  // namespace korvalen::platform
