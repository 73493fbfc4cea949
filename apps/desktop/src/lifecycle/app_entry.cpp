#include "lifecycle/app_entry.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_dispatcher.h"
#include "app/freed_memory.h"
#include "app/panic_log.h"
#include "app/script_worker_path.h"
#include "app/single_instance_lock.h"
#include "config/application_config.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "lifecycle/command_registration.h"
#include "lifecycle/deelevated_relaunch.h"
#include "lifecycle/deep_link.h"
#include "lifecycle/exit_flow.h"
#include "lifecycle/second_launch.h"
#include "lifecycle/setup_application.h"
#include "lifecycle/stale_proxy_self_heal.h"
#include "notifications/notice_store.h"
#include "notifications/notification_actions.h"
#include "notifications/notification_window.h"
#include "shell/application_context.h"
#include "shell/gtk_shell.h"
#include "shell/main_window.h"
#include "sysproxy/start_recovery.h"

namespace korvalen::desktop {
namespace {

constexpr int kRelaunchedCode = 0;
// A launch that handed its command line to the running instance has done its work.
constexpr int kForwardedCode = 0;
// A start that cannot be (no display, the data directory claimed, a link that cannot be handed
// over) ends with its reason on standard error: it is no fault of the program.
constexpr int kRefusedCode = 1;

constexpr text::Bilingual kNoDisplay{
    "Korvalen cannot start: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)",
    "Korvalen 无法启动：没有显示器（DISPLAY 和 WAYLAND_DISPLAY 均未设置）"};
constexpr text::Bilingual kDisplayUnopened{
    "Korvalen cannot start: the display cannot be opened ({})",
    "Korvalen 无法启动：无法打开显示器（{}）"};
constexpr text::Bilingual kLinkTooLong{
    "Link not imported: the command line is too long to hand over to the running Korvalen (over "
    "64 KiB)",
    "链接未导入：命令行过长（超过 64 KiB），无法交给正在运行的 Korvalen"};
constexpr text::Bilingual kUsage{
    "Usage: korvalen-desktop [korvalen://import?url=URL]\n"
    "Starts Korvalen, or brings the running Korvalen window forward and hands it the link.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n",
    "用法：korvalen-desktop [korvalen://import?url=URL]\n"
    "启动 Korvalen；Korvalen 已在运行时，将其窗口调到前台并把链接交给它。\n"
    "\n"
    "  --help     显示此帮助并退出\n"
    "  --version  显示版本并退出\n"};

void refuse_start(const std::string& reason) { std::fprintf(stderr, "%s\n", reason.c_str()); }

// Building the context needs a deep stack.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<ApplicationContext> context;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  set_current_thread_name("app-context");
  try {
    job->context = build_app_context(embedded_asset_table());
  } catch (...) {
    log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
  }
  return nullptr;
}

// The context, or none when its thread panicked (already logged).
std::optional<ApplicationContext> build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, &build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    panic("unable to create thread with 8MiB stack: " + std::string(std::strerror(created)));
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

void log_main_thread_panic(std::string message, SourceLocation where = SourceLocation::current()) {
  log_panic(describe_panic(std::make_exception_ptr(Panic(std::move(message), where)), where));
}

// A failed build of the application: the one start failure the user sees in a box.
int fail_build(const std::string& text) {
  std::fprintf(stderr, "korvalen fatal: %s\n", text.c_str());
  show_error_box(store::choose_message("Korvalen failed to start", "Korvalen 启动失败"), text);
  log_main_thread_panic("building the application failed: " + text);
  return kStartFailedCode;
}

bool automation_requested() {
  const char* value = std::getenv(kAutomationVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// A window process that crashed or was killed took the windows with it: how it ended goes to
// the panic log at once, and the user learns of it with the next main window.
void window_process_lost(const std::string& how, std::optional<std::string>& untold) {
  log_main_thread_panic("the window process ended unexpectedly: " + how);
  untold = how;
}

void tell_window_process_loss(App& app, std::string_view label,
                              std::optional<std::string>& untold) {
  if (label != kMainWindowLabel || !untold) return;
  Notice notice = make_notice(NoticeKind::Error, "window.lost", "window");
  notice.details = "the window process ended unexpectedly: " + *untold;
  untold.reset();
  push_notice(app, std::move(notice));
}

ShellHandlers make_handlers(App& app, CommandDispatcher& dispatcher) {
  ShellHandlers handlers;
  // Main thread only, like both handlers that use it.
  auto untold_loss = std::make_shared<std::optional<std::string>>();
  handlers.on_window_process_lost = [untold_loss](const std::string& how) {
    window_process_lost(how, *untold_loss);
  };
  handlers.on_window_opened = [&app, untold_loss](std::string_view label) {
    tell_window_process_loss(app, label, *untold_loss);
  };
  handlers.invoke = [&dispatcher](CommandCall call) { dispatcher.submit(std::move(call)); };
  handlers.on_session_end = [&app] { handle_session_end(app); };
  handlers.on_display_lost = [&app] { handle_display_lost(app); };
  handlers.on_run_event = [&app](const RunEvent& event) { return on_run_event(app, event); };
  // Closing the main window never exits: the tray (or, without a tray host, the task bar)
  // brings it back. The notification window only hides.
  handlers.on_close_requested = [&app](std::string_view label) {
    if (label == kMainWindowLabel) return handle_main_window_close(app);
    return handle_window_close(app, label);
  };
  handlers.on_window_destroyed = [&app](std::string_view label) {
    handle_window_destroyed(app, label);
  };
  handlers.on_theme_changed = [&app](std::string_view label, bool dark) {
    if (const auto channel = app.state<ShellChannel>()) {
      (void)channel->post_window_job([&app, label = std::string(label), dark](WindowShell& shell) {
        handle_theme_changed(app, shell, label, dark);
      });
    }
  };
  return handlers;
}

struct SingleInstance {
  // The code to end with when this launch ends here, handed over or refused.
  std::optional<int> ended;
  // None when forwarding cannot work here (reported); the data-directory lock still keeps a
  // second instance out.
  std::unique_ptr<SecondLaunchListener> listener;
};

// Hands `launch` to the running instance. A launch too long for the socket is refused with its
// reason and handed over without its arguments, so that the running window still comes forward.
std::optional<int> forward_launch(const std::filesystem::path& socket, SecondLaunch launch) {
  auto forwarded = forward_second_launch(socket, launch);
  int code = kForwardedCode;
  if (forwarded && *forwarded == ForwardOutcome::TooLong) {
    refuse_start(text::pick(kLinkTooLong));
    code = kRefusedCode;
    launch.arguments.resize(1);
    forwarded = forward_second_launch(socket, launch);
  }
  if (!forwarded) {
    std::fprintf(stderr, "second launch not handed over: %s\n", forwarded.error().c_str());
    return std::nullopt;
  }
  if (*forwarded == ForwardOutcome::Forwarded) return code;
  return std::nullopt;
}

// Takes the data directory's lock for setup to keep. The text of the refusal when another
// instance holds it; none otherwise (an error of the lock file itself is setup's to report). A
// directory that is not there yet cannot be claimed: setup creates it and takes the lock then.
std::optional<std::string> claim_data_directory(App& app) {
  const auto dir = platform::app_data_dir();
  if (!dir || !platform::examine_path(*dir)) return std::nullopt;
  auto lock = acquire_single_instance_lock(*dir);
  if (!lock) {
    if (lock.error().another_instance) return std::move(lock.error().text);
    return std::nullopt;
  }
  app.manage(std::make_shared<EarlyInstanceLock>(EarlyInstanceLock{std::move(lock).value()}));
  return std::nullopt;
}

// Hands this launch to a running instance, or becomes the one that later launches reach. No
// part of the application is built while another instance holds the data directory.
SingleInstance claim_single_instance(App& app, const std::vector<std::string>& arguments) {
  SingleInstance claimed;
  const auto dir = second_launch_directory(platform::app_data_dir());
  std::optional<std::filesystem::path> socket;
  if (dir) {
    socket = *dir / kSecondLaunchSocketName;
    std::error_code ignored;
    SecondLaunch launch{arguments, std::filesystem::current_path(ignored).string(),
                        launch_activation_token()};
    claimed.ended = forward_launch(*socket, std::move(launch));
    if (claimed.ended) return claimed;
  } else {
    std::fprintf(stderr, "second launch forwarding unavailable: %s\n", dir.error().c_str());
  }
  if (auto refused = claim_data_directory(app)) {
    refuse_start(*refused);
    claimed.ended = kRefusedCode;
    return claimed;
  }
  if (!socket) return claimed;
  auto listening = SecondLaunchListener::listen(*socket, [&app](SecondLaunch later) {
    handle_second_instance(app, later.arguments, later.working_directory,
                           std::move(later.activation_token));
  });
  if (!listening) {
    std::fprintf(stderr, "second launch forwarding unavailable: %s\n", listening.error().c_str());
    return claimed;
  }
  claimed.listener = std::move(listening).value();
  return claimed;
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The display variables as the start found them, for the refusal.
std::string named_displays() {
  std::string named;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!named.empty()) named += ", ";
    named += std::string(name) + "=" + text::to_utf8_lossy(value);
  }
  return named;
}

void register_main_window_definition(App& app, const ApplicationConfig& config) {
  for (const WindowDefinition& definition : config.windows) {
    if (definition.label != kMainWindowLabel) continue;
    app.manage(std::make_shared<MainWindowDefinition>(MainWindowDefinition{definition}));
  }
}

int run(App& app, const std::vector<std::string>& arguments) {
  register_stale_system_proxy_self_heal(&heal_stale_system_proxy);
  run_stale_system_proxy_self_heal();
  if (relaunch_deelevated(kDeelevateMarkerDir, platform::kSelfExecutable) ==
      RelaunchOutcome::Relaunched) {
    return kRelaunchedCode;
  }
  const SingleInstance instance = claim_single_instance(app, arguments);
  if (instance.ended) return *instance.ended;
  if (!display_named()) {
    refuse_start(text::pick(kNoDisplay));
    return kRefusedCode;
  }
  // The window process loads its web libraries while this one builds the application.
  const std::filesystem::path window_program = window_program_executable();
  auto window_process = prestart_window_process(window_program);
  app.manage(std::make_shared<LaunchArguments>(LaunchArguments{arguments}));

  std::optional<ApplicationContext> context = build_context_on_large_stack();
  if (!context) {
    std::fputs("korvalen: the generated application context panicked during its creation\n",
               stderr);
    return kStartFailedCode;
  }

  CommandDispatcher dispatcher(app);
  register_all_commands(dispatcher);

  ShellOptions options;
  options.window_program = window_program;
  options.prestarted = std::move(window_process);
  options.production_policy = context->config.production_policy;
  options.app_version = context->config.version;
  options.automation = automation_requested();
  if (!open_display()) {
    refuse_start(text::format(kDisplayUnopened, {named_displays()}));
    return kRefusedCode;
  }
  auto created = create_gtk_shell(std::move(options), make_handlers(app, dispatcher));
  if (!created) return fail_build(created.error());
  WindowShell& shell = **created;
  for (const WindowDefinition& definition : context->config.windows) {
    if (!definition.create) continue;
    if (auto opened = shell.open_window(definition); !opened) return fail_build(opened.error());
  }

  register_main_window_definition(app, context->config);
  app.manage(shell.channel());
  shell.channel()->post([&app, &shell] {
    auto done = setup_application(app, shell);
    if (!done) end_failed_setup(shell, done.error());
  });
  return shell.run();
}

// The stored UI language, before anything makes a message: a launch that ends before setup
// (a second one, a refused one) speaks as the running program does.
void take_stored_message_language() {
  const auto dir = platform::app_data_dir();
  if (!dir) return;
  if (const auto lang = store::stored_ui_lang(*dir)) store::set_message_language(*lang);
}

// The switch among the arguments that answers without starting anything, if any.
std::optional<std::string_view> information_switch(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--version" || arguments[i] == "--help") return arguments[i];
  }
  return std::nullopt;
}

int answer_information_switch(std::string_view which) {
  if (which == "--version") {
    std::printf("korvalen-desktop %s\n", build_application_config().version.c_str());
  } else {
    take_stored_message_language();
    std::fputs(text::pick(kUsage).c_str(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : kRefusedCode;
}

}  // namespace

int run_app(int argc, char** argv) {
  configure_allocator();
  set_current_thread_name("main");
  install_panic_hook();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (const auto which = information_switch(arguments)) return answer_information_switch(*which);
  take_stored_message_language();
  // Shared: background threads keep their own handle of the application.
  const auto app = std::make_shared<App>();
  try {
    return run(*app, arguments);
  } catch (...) {
    log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
    return kStartFailedCode;
  }
}

}  // namespace korvalen::desktop
