// korvalen-desktop-probe: starts one GUI program on the current X display and session bus and
// reports what the start-up and memory benchmarks (bench/desktop-startup.sh,
// bench/desktop-memory.sh) read. It is the same observer for korvalen-desktop and for the floor
// programs, so that their figures differ only by the program.
//
//   korvalen-desktop-probe startup [--await-command] -- PROGRAM [ARGUMENTS...]
//     paint_ms: launch to the first painted page: the first frame of the program's main window
//       whose page area holds drawn content (text, blocks), seen through X damage events with a
//       short poll beside them; an empty web view is one plain colour.
//     command_ms (with --await-command): launch to the first command answered, from the
//       program's debug line "command NAME answered ..." (G_MESSAGES_DEBUG=korvalen).
//   korvalen-desktop-probe memory [--no-window] [--release-main-window] [--exclude PATH]...
//                                 -- PROGRAM [ARGUMENTS...]
//     open_kib: the sum of PSS (/proc/<pid>/smaps_rollup) over the program and every process
//       below it, once painted (--no-window: once its tray icon has registered) and settled.
//       Processes running an --exclude executable (the proxy engine) are left out. open_anon_kib:
//       the anonymous part of it (Pss_Anon), steady where the file-backed part is not.
//     closed_kib (with --release-main-window): the same after the main window was closed with
//       lightweight close on: the core is started from the tray menu first (a release needs a
//       running core to hand over), then the window is asked to close as a window manager asks
//       (WM_DELETE_WINDOW), and every process below the program but the engine must end.
//
// The probe serves a tray host (org.kde.StatusNotifierWatcher) on the session bus for the whole
// run, as a desktop with a tray would. Nothing is waited for by a fixed sleep: every wait is for a
// state with a deadline; memory settles by reading until two reads agree within 2%.
// Output: one line of key=value pairs on standard output; the program's own output goes to
// standard error. Exit code 0 when every state was reached, 1 otherwise.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"
#include "proc_lookup.h"
#include "status_notifier_watcher.h"

// Last: Xlib defines macros (None, Bool, Status) that the headers above would trip over.
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include "x_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvalen::desktop::testing::DbusMenuClient;
using korvalen::desktop::testing::descendants_of;
using korvalen::desktop::testing::FakeStatusNotifierWatcher;
using korvalen::desktop::testing::MenuNode;
using korvalen::desktop::testing::ProcessGroupWatch;
using korvalen::desktop::testing::request_x_window_close;
using korvalen::desktop::testing::x_window_of_program;

constexpr auto kStateDeadline = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Grabs of the window come at most this often between damage events: a web view that paints
// through a child surface is not always reported on the top-level window.
constexpr auto kGrabInterval = std::chrono::milliseconds(25);
// The page area: the window without a margin at the sides and without its top, where a header
// bar drawn by the toolkit would be.
constexpr int kTopMargin = 100;
constexpr int kSideMargin = 10;
constexpr int kSampleStep = 3;
// An empty web view is one colour; drawn text alone brings many shades of anti-aliasing.
constexpr std::size_t kContentColours = 8;
// Memory settles when two reads this far apart differ by at most 2%.
constexpr auto kSettleInterval = std::chrono::milliseconds(250);
constexpr double kSettleTolerance = 0.02;
constexpr int kSettleReads = 24;
constexpr auto kStopDeadline = std::chrono::seconds(10);

double ms_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

// Polls `ready` every few milliseconds until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

struct Options {
  std::string mode;
  bool await_command = false;
  bool no_window = false;
  bool release_main_window = false;
  std::vector<std::filesystem::path> excluded;
  std::vector<std::string> program;
};

std::optional<Options> parse_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--await-command") {
      options.await_command = true;
    } else if (arg == "--no-window") {
      options.no_window = true;
    } else if (arg == "--release-main-window") {
      options.release_main_window = true;
    } else if (arg == "--exclude" && i + 1 < argc) {
      options.excluded.emplace_back(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  for (++i; i < argc; ++i) options.program.emplace_back(argv[i]);
  if (options.program.empty()) return std::nullopt;
  if (options.mode != "startup" && options.mode != "memory") return std::nullopt;
  return options;
}

// The program under observation, its output read line by line with the time each line came.
class Program {
 public:
  static std::optional<Program> start(const std::vector<std::string>& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    korvalen::platform::SpawnRequest request;
    request.executable = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.environment = korvalen::platform::inherited_environment();
    request.descriptors = {{1, fds[1]}, {2, fds[1]}};
    Program program;
    program.launched_ = Clock::now();
    auto child = korvalen::platform::spawn_process(request);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      std::fprintf(stderr, "probe: cannot start %s: %s\n", command.front().c_str(),
                   child.error().to_string().c_str());
      return std::nullopt;
    }
    program.child_ = std::make_unique<korvalen::platform::ChildProcess>(std::move(child).value());
    program.output_ = std::make_unique<Output>();
    program.reader_ = std::thread(&Program::read_output, fds[0], program.output_.get());
    return program;
  }

  Program() = default;
  Program(Program&&) = default;
  ~Program() {
    if (child_) stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return child_->pid(); }
  Clock::time_point launched() const { return launched_; }

  // When the first output line holding `text` came.
  std::optional<Clock::time_point> line_seen(std::string_view text) {
    std::lock_guard lock(output_->mutex);
    for (const auto& [at, line] : output_->lines) {
      if (line.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
  }

  // Asks the program to end as a desktop session does, then makes sure of it; processes it left
  // behind are ended too.
  void stop() {
    ProcessGroupWatch below(descendants_of(child_->pid()));
    (void)child_->send_signal(SIGTERM);
    if (!child_->wait_until(Clock::now() + kStopDeadline).value_or(std::nullopt)) {
      std::fputs("probe: the program did not end on SIGTERM; killed\n", stderr);
      (void)child_->kill_and_wait();
    }
    if (!below.wait_until(Clock::now() + kStopDeadline)) below.signal_all(SIGKILL);
    child_.reset();
  }

 private:
  struct Output {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
  };

  static void read_output(int fd, Output* output) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const auto at = Clock::now();
      (void)!::write(STDERR_FILENO, buffer, static_cast<std::size_t>(got));
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(output->mutex);
        output->lines.emplace_back(at, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    ::close(fd);
  }

  Clock::time_point launched_;
  std::unique_ptr<korvalen::platform::ChildProcess> child_;
  std::unique_ptr<Output> output_;
  std::thread reader_;
};

// Watches the X display for the program's main window and its first painted page.
class WindowWatch {
 public:
  WindowWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    int error_base = 0;
    damage_ok_ = XDamageQueryExtension(display_, &damage_event_, &error_base);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~WindowWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  Window window() const { return window_; }

  // The time of the first frame of `pid`'s top-level window whose page area holds content.
  std::optional<Clock::time_point> wait_first_paint(pid_t pid, Clock::time_point deadline) {
    Damage damage = 0;
    auto last_grab = Clock::time_point();
    const int fd = ConnectionNumber(display_);
    while (Clock::now() < deadline) {
      bool damaged = false;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && window_ == 0 && !event.xmap.override_redirect &&
            x_window_of_program(display_, event.xmap.window, pid) && is_main_sized(event.xmap.window)) {
          window_ = event.xmap.window;
          if (damage_ok_) damage = XDamageCreate(display_, window_, XDamageReportNonEmpty);
          damaged = true;
        } else if (damage_ok_ && event.type == damage_event_ + XDamageNotify) {
          damaged = true;
        }
      }
      const auto now = Clock::now();
      if (window_ != 0 && (damaged || now - last_grab >= kGrabInterval)) {
        if (damage != 0) XDamageSubtract(display_, damage, None, None);
        last_grab = now;
        if (page_has_content()) return now;
      }
      pollfd readable{fd, POLLIN, 0};
      (void)::poll(&readable, 1, static_cast<int>(kGrabInterval.count()));
    }
    return std::nullopt;
  }

  // Asks the main window to close the way a window manager does.
  bool request_close() { return window_ != 0 && request_x_window_close(display_, window_); }

 private:
  // The main window, not a small one (a toast window, a tooltip).
  bool is_main_sized(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    return attributes.width >= 400 && attributes.height >= 300;
  }

  bool page_has_content() {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window_, &attributes) == 0) return false;
    const int width = attributes.width - 2 * kSideMargin;
    const int height = attributes.height - kTopMargin - kSideMargin;
    if (width <= 0 || height <= 0) return false;
    XImage* image =
        XGetImage(display_, window_, kSideMargin, kTopMargin, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < height && colours.size() < kContentColours; y += kSampleStep) {
      for (int x = 0; x < width && colours.size() < kContentColours; x += kSampleStep) {
        colours.insert(XGetPixel(image, x, y));
      }
    }
    if (const char* dir = std::getenv("KORVALEN_PROBE_FRAMES")) save_frame(dir, image);
    XDestroyImage(image);
    return colours.size() >= kContentColours;
  }

  // Each grabbed page area as a PPM file named by the milliseconds since the watch began, for a
  // look at what the probe saw.
  void save_frame(const std::string& dir, XImage* image) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_);
    std::ofstream out(dir + "/frame-" + std::to_string(ms.count()) + ".ppm", std::ios::binary);
    out << "P6\n" << image->width << ' ' << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        out.put(static_cast<char>((pixel >> 16) & 0xff));
        out.put(static_cast<char>((pixel >> 8) & 0xff));
        out.put(static_cast<char>(pixel & 0xff));
      }
    }
  }

  const Clock::time_point began_ = Clock::now();
  Display* display_;
  bool damage_ok_ = false;
  int damage_event_ = 0;
  Window window_ = 0;
};

bool is_excluded(pid_t pid, const std::vector<std::filesystem::path>& excluded) {
  for (const auto& path : excluded) {
    if (korvalen::platform::verify_process_image(static_cast<std::uint32_t>(pid), path) ==
        korvalen::platform::ProcessImageMatch::Same) {
      return true;
    }
  }
  return false;
}

// The program and the processes below it, the excluded executables left out.
std::vector<pid_t> program_processes(pid_t pid,
                                     const std::vector<std::filesystem::path>& excluded) {
  std::vector<pid_t> processes{pid};
  for (const pid_t below : descendants_of(pid)) {
    if (!is_excluded(below, excluded)) processes.push_back(below);
  }
  return processes;
}

struct Pss {
  std::uint64_t total_kib = 0;
  std::uint64_t anon_kib = 0;
};

// Pss and Pss_Anon of `pid`. The anonymous part does not move with what other processes on the
// machine share or with page-cache reclaim, which the file-backed part does.
Pss pss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Pss pss;
  while (in >> key) {
    if (key == "Pss:") in >> pss.total_kib;
    if (key == "Pss_Anon:") in >> pss.anon_kib;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return pss;
}

struct Memory {
  std::uint64_t kib = 0;
  std::uint64_t anon_kib = 0;
  std::size_t processes = 0;
};

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

Memory program_pss(pid_t pid, const std::vector<std::filesystem::path>& excluded,
                   bool report = false) {
  Memory memory;
  for (const pid_t process : program_processes(pid, excluded)) {
    const Pss pss = pss_of(process);
    if (report) {
      std::fprintf(stderr, "probe: pid %d %s pss %llu KiB (anonymous %llu KiB)\n",
                   static_cast<int>(process), process_name(process).c_str(),
                   static_cast<unsigned long long>(pss.total_kib),
                   static_cast<unsigned long long>(pss.anon_kib));
    }
    memory.kib += pss.total_kib;
    memory.anon_kib += pss.anon_kib;
    ++memory.processes;
  }
  return memory;
}

// Reads until two reads a short interval apart agree within the tolerance (caches filled, freed
// pages given back), or the last read after a bounded number of tries.
Memory settled_pss(pid_t pid, const std::vector<std::filesystem::path>& excluded) {
  Memory previous = program_pss(pid, excluded);
  for (int read = 0; read < kSettleReads; ++read) {
    std::this_thread::sleep_for(kSettleInterval);
    const Memory current = program_pss(pid, excluded);
    const double change =
        std::fabs(static_cast<double>(current.kib) - static_cast<double>(previous.kib));
    if (current.processes == previous.processes &&
        change <= kSettleTolerance * static_cast<double>(current.kib)) {
      (void)program_pss(pid, excluded, true);
      return current;
    }
    previous = current;
  }
  std::fputs("probe: memory did not settle; the last read is reported\n", stderr);
  return previous;
}

const MenuNode* find_label_prefix(const MenuNode& node, std::string_view prefix) {
  if (node.label.starts_with(prefix)) return &node;
  for (const MenuNode& child : node.children) {
    if (const MenuNode* found = find_label_prefix(child, prefix)) return found;
  }
  return nullptr;
}

// The tray menu of the program, read and clicked from a thread of its own (the calls block).
class TrayMenu {
 public:
  TrayMenu(const std::string& address, korvalen::desktop::testing::RegisteredItem item)
      : client_(address, std::move(item)) {}

  std::optional<MenuNode> layout() {
    if (!menu_) menu_ = client_.menu_path();
    if (!menu_) return std::nullopt;
    return client_.layout(*menu_);
  }
  bool click(int id) { return menu_ && client_.click(*menu_, id); }

 private:
  DbusMenuClient client_;
  std::optional<std::string> menu_;
};

// Starts the core from the tray's system-proxy item and waits until the menu says the proxy is
// on, which the program shows only once the core runs.
bool start_core_from_tray(TrayMenu& tray) {
  const auto menu = tray.layout();
  if (!menu) return false;
  const MenuNode* toggle = find_label_prefix(*menu, "System Proxy: Off");
  if (toggle == nullptr) toggle = find_label_prefix(*menu, "系统代理：已关闭");
  if (toggle == nullptr || !tray.click(toggle->id)) return false;
  return wait_until(
      [&] {
        const auto now = tray.layout();
        return now && (find_label_prefix(*now, "System Proxy: On") != nullptr ||
                       find_label_prefix(*now, "系统代理：已开启") != nullptr);
      },
      kStateDeadline);
}

int run_startup(const Options& options) {
  WindowWatch windows;
  if (!windows.ready()) return std::fputs("probe: no X display\n", stderr), 1;
  auto program = Program::start(options.program);
  if (!program) return 1;
  const auto deadline = program->launched() + kStateDeadline;
  const auto painted = windows.wait_first_paint(program->pid(), deadline);
  std::optional<Clock::time_point> answered;
  if (options.await_command) {
    (void)wait_until(
        [&] { return (answered = program->line_seen(" answered ")).has_value(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  std::string line;
  line += painted ? "paint_ms=" + std::to_string(ms_since(program->launched(), *painted))
                  : "paint_ms=none";
  if (options.await_command) {
    line += answered ? " command_ms=" + std::to_string(ms_since(program->launched(), *answered))
                     : " command_ms=none";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return painted && (answered || !options.await_command) ? 0 : 1;
}

int run_memory(const Options& options, const std::string& bus) {
  FakeStatusNotifierWatcher watcher(bus);
  WindowWatch windows;
  if (!windows.ready()) return std::fputs("probe: no X display\n", stderr), 1;
  auto program = Program::start(options.program);
  if (!program) return 1;
  const auto deadline = program->launched() + kStateDeadline;
  bool reached = true;
  if (options.no_window) {
    reached = wait_until([&] { return watcher.item().has_value(); }, kStateDeadline);
  } else {
    reached = windows.wait_first_paint(program->pid(), deadline).has_value();
  }
  if (!reached) return std::puts("open_kib=none"), 1;

  std::optional<TrayMenu> tray;
  if (options.release_main_window) {
    if (!wait_until([&] { return watcher.item().has_value(); }, kStateDeadline)) {
      return std::fputs("probe: the program's tray icon never registered\n", stderr), 1;
    }
    tray.emplace(bus, *watcher.item());
    if (!start_core_from_tray(*tray)) {
      return std::fputs("probe: the core could not be started from the tray\n", stderr), 1;
    }
  }
  const Memory open = settled_pss(program->pid(), options.excluded);
  std::string line = "open_kib=" + std::to_string(open.kib) +
                     " open_anon_kib=" + std::to_string(open.anon_kib) +
                     " open_processes=" + std::to_string(open.processes);
  bool released = true;
  if (options.release_main_window) {
    std::vector<pid_t> web;
    for (const pid_t pid : program_processes(program->pid(), options.excluded)) {
      if (pid != program->pid()) web.push_back(pid);
    }
    ProcessGroupWatch web_processes(web);
    released = windows.request_close() && web_processes.wait_until(Clock::now() + kStateDeadline);
    const Memory closed = settled_pss(program->pid(), options.excluded);
    line += " closed_kib=" + std::to_string(closed.kib) +
            " closed_anon_kib=" + std::to_string(closed.anon_kib) +
            " closed_processes=" + std::to_string(closed.processes) +
            " web_processes_ended=" + (released ? "yes" : "no");
    if (const char* hold = std::getenv("KORVALEN_PROBE_HOLD")) {
      std::fprintf(stderr, "probe: holding for inspection: %s\n", hold);
      (void)wait_until([&] { return !std::filesystem::exists(hold); }, std::chrono::minutes(5));
    }
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return released ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(
        "usage: korvalen-desktop-probe startup [--await-command] -- PROGRAM [ARGS...]\n"
        "       korvalen-desktop-probe memory [--no-window] [--release-main-window]"
        " [--exclude PATH]... -- PROGRAM [ARGS...]\n",
        stderr);
    return 2;
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return std::fputs("probe: no session bus\n", stderr), 2;
  if (options->mode == "startup") {
    // A tray host is there as on a desktop with a tray; the start-up reads nothing from it.
    FakeStatusNotifierWatcher watcher(bus);
    return run_startup(*options);
  }
  return run_memory(*options, bus);
}
