#pragma once

// Deep links "korvalen://import?url=<subscription>": recognised from the launch's command line,
// from a second launch forwarded to this instance, and imported one at a time on a thread of
// their own after an optional confirmation box.
//
// Threads: start_deep_link_import and handle_second_instance run on their caller's thread; the
// import runs on the thread "deep-link-import"; at most one import job exists at a time
// (deep_link_import_busy, changed only by compare-and-swap).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "shell/dialogs.h"

namespace korvalen::desktop {

inline constexpr std::string_view kDeepLinkScheme = "korvalen";

// An accepted link: the subscription's normalised address and its origin (scheme, host and a
// port that is not the scheme's default), which is all the confirmation box shows.
struct DeepLinkSource {
  std::string url;
  std::string origin;
};

// The subscription a link asks to import, or none when the link is refused: not a URL, a
// scheme other than "korvalen", a host other than "import", no "url" query key, or a source
// that is not an http or https URL with a host.
std::optional<DeepLinkSource> parse_deep_link(std::string_view text);

// True when `text` parses as a URL of the scheme "korvalen" (any host).
bool is_deep_link(std::string_view text);

// This process's command line (program path first), registered as managed state at start: the
// deep links it carries are imported once setup has registered AppState.
struct LaunchArguments {
  std::vector<std::string> arguments;
};

// The links of the launch, in order: the arguments after the program path with the scheme
// "korvalen".
std::vector<std::string> launch_deep_links(const LaunchArguments& launch);

// Accepts the link and starts its import thread; every refusal (including an import already
// pending) is silent.
void start_deep_link_import(App& app, std::string_view text);

// Another launch's command line (program path first), forwarded to this instance: the first
// "korvalen" link among the arguments is imported; without one the main window is presented,
// raised with the launch's activation token when it brought one.
void handle_second_instance(App& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory,
                            std::string activation_token = {});

// The box that asks before a link's import: `origin` first, then the question and where the
// asking can be turned off, in English or Chinese.
MessageDialog deep_link_confirmation_dialog(const std::string& origin, bool english);

// True while an import job exists.
bool deep_link_import_pending();

}  // namespace korvalen::desktop
