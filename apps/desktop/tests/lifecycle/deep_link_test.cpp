#include "lifecycle/deep_link.h"

#include <gtest/gtest.h>

namespace korvalen::desktop {
namespace {

struct LinkCase {
  const char* link;
  const char* url;     // nullptr: refused
  const char* origin;  // with url
};

class DeepLinkParseTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkParseTest, AcceptsOnlyImportLinksToHttpSources) {
  const LinkCase& given = GetParam();
  const auto parsed = parse_deep_link(given.link);
  if (given.url == nullptr) {
    // The message is built only when the expectation fails, which is when parsed holds a value, so
    // reading its url there is sound.
    EXPECT_FALSE(parsed) << given.link << " gave " << parsed->url;
    return;
  }
  ASSERT_TRUE(parsed) << given.link;
  EXPECT_EQ(parsed->url, given.url);
  EXPECT_EQ(parsed->origin, given.origin);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DeepLinkParseTest,
    ::testing::Values(
        // The source is decoded; the origin leaves out path, query and a default port.
        LinkCase{"korvalen://import?url=https%3A%2F%2Fsub.example%3A8443%2Fa%2Fb%3Ftoken%3Dx%26y",
                 "https://sub.example:8443/a/b?token=x&y", "https://sub.example:8443"},
        LinkCase{"korvalen://import?url=http://sub.example:80/list", "http://sub.example/list",
                 "http://sub.example"},
        // The scheme is compared after lower-casing; port, user, path and fragment are ignored.
        LinkCase{"KORVALEN://user@import:99/path?url=https://a.example#frag", "https://a.example/",
                 "https://a.example"},
        // The first "url" pair counts; empty pieces and other keys before it are skipped.
        LinkCase{"korvalen://import?&name=x&url=https://first.example&url=https://second.example",
                 "https://first.example/", "https://first.example"},
        LinkCase{"korvalen://import?url=https://a.example/?q=a+b", "https://a.example/?q=a%20b",
                 "https://a.example"},
        // "+" in the query decodes to a blank, which the URL parser then refuses in a host.
        LinkCase{"korvalen://import?url=https://a+b.example", nullptr, nullptr},
        LinkCase{"korvalen://IMPORT?url=https://a.example", nullptr, nullptr},
        LinkCase{"korvalen://export?url=https://a.example", nullptr, nullptr},
        LinkCase{"korvalen:import?url=https://a.example", nullptr, nullptr},
        LinkCase{"korvalenx://import?url=https://a.example", nullptr, nullptr},
        LinkCase{"https://import?url=https://a.example", nullptr, nullptr},
        LinkCase{"korvalen://import", nullptr, nullptr},
        LinkCase{"korvalen://import?uri=https://a.example", nullptr, nullptr},
        LinkCase{"korvalen://import?url=", nullptr, nullptr},
        LinkCase{"korvalen://import?url=ftp://a.example/list", nullptr, nullptr},
        LinkCase{"korvalen://import?url=file:///etc/passwd", nullptr, nullptr},
        LinkCase{"korvalen://import?url=javascript:alert(1)", nullptr, nullptr},
        LinkCase{"korvalen://import?url=/relative/list", nullptr, nullptr},
        LinkCase{"korvalen://import?url=https://[::1", nullptr, nullptr},
        LinkCase{"not a url", nullptr, nullptr}, LinkCase{"", nullptr, nullptr}));

TEST(DeepLinkTest, LaunchLinksAreTheKorvalenUrlsAfterTheProgramPath) {
  const LaunchArguments launch{{"korvalen://import?url=https://skipped.example", "--automation",
                                "/home/user/list.yaml", "KORVALEN://export",
                                "korvalen://import?url=https://a.example"}};
  EXPECT_EQ(
      launch_deep_links(launch),
      (std::vector<std::string>{"KORVALEN://export", "korvalen://import?url=https://a.example"}));
}

// The links fail for different reasons: a wrong action, no source at all, and a source that is not
// http or https. The pending state is asked for without the App, so a refusal that left it set
// would reach beyond that one link.
TEST(DeepLinkTest, RefusedLinksLeaveNoImportPending) {
  App app;
  for (const char* link : {"korvalen://export?url=https://a.example", "korvalen://import",
                           "korvalen://import?url=ftp://a.example"}) {
    start_deep_link_import(app, link);
    EXPECT_FALSE(deep_link_import_pending()) << link;
  }
}

// The box names the switch where the settings page shows it: General, "Deep-link import
// confirmation".
TEST(DeepLinkTest, TheConfirmationNamesWhereTheSettingsPageShowsTheSwitch) {
  // The second argument picks the language, true for English. The origin comes first, set off by a
  // blank line, so the user sees at once where the import would come from.
  const MessageDialog english = deep_link_confirmation_dialog("https://a.example", true);
  EXPECT_TRUE(english.text.starts_with("https://a.example\n\n")) << english.text;
  EXPECT_TRUE(english.text.ends_with(
      "\nYou can turn this off in Settings → General → Deep-link import confirmation."))
      << english.text;
  const MessageDialog chinese = deep_link_confirmation_dialog("https://a.example", false);
  EXPECT_TRUE(chinese.text.ends_with("\n可在「设置 → 通用 → 深度链接导入确认」关闭此确认。"))
      << chinese.text;
  // Buttons and default must not depend on the language: in both boxes refusing is the default, so
  // an import takes a deliberate choice.
  for (const MessageDialog& dialog : {english, chinese}) {
    EXPECT_EQ(dialog.buttons, MessageButtons::OkCancel);
    EXPECT_TRUE(dialog.refusal_is_default);
  }
}

}  // namespace
}  // namespace korvalen::desktop
