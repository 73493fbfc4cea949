// korvalen-sysproxy-probe: runs the program's own system-proxy code in a process of its own, so
// that tests can give it a private settings backend and desktop through the environment (GSettings
// and the XDG directories are fixed for the life of a process) and kill it at will.
//
//   read                          every service's settings as the journal would record them
//   take-over PORT [ENTRY…]       the takeover on PORT with the user's bypass ENTRY list
//   hold PORT [ENTRY…]            listens on 127.0.0.1:PORT like a core, takes over, prints
//                                 "ready" and waits to be killed
//   give-back                     the give-back from the journal
//   park                          parks the settings in the TUN journal as TUN capture does;
//                                 prints "nothing to park" on a desktop without proxy settings
//   resolve URL                   the proxies GIO's default resolver picks for URL
//   inspect PORT                  the takeover inspection against PORT, as one line
//   churn PORT ROUNDS             the main loop runs while four threads each read and write the
//                                 settings ROUNDS times, as the program's workers do; prints
//                                 "done" once every write was read back
// The data directory is the program's own ($XDG_DATA_HOME/com.tamsell.korvalen). Texts are
// English unless KORVALEN_PROBE_LANG says otherwise. Exit code 0 on success, 1 with the error text
// on standard output otherwise.

#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/takeover_inspection.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/platform/data_dir.h"
#include "korvalen/store/message_language.h"
#include "sysproxy/proxy_services.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_suspension.h"

namespace {

using namespace korvalen::desktop;

int fail(const std::string& text) {
  std::printf("%s\n", text.c_str());
  return 1;
}

std::shared_ptr<SysProxyManager> manager(std::vector<std::string> bypass) {
  const auto data_dir = korvalen::platform::app_data_dir();
  return std::make_shared<SysProxyManager>(data_dir.value_or("/nonexistent") / kSysProxyJournalName,
                                           std::move(bypass),
                                           korvalen::platform::desktop_proxy_settings());
}

int read_all() {
  auto& settings = *korvalen::platform::desktop_proxy_settings();
  auto names = proxy_service_names(settings);
  if (!names) return fail(names.error());
  SnapshotMap map;
  for (const std::string& name : *names) {
    auto snapshot = read_windows_proxy_snapshot(settings, name);
    if (!snapshot) return fail(snapshot.error());
    map[name] = std::move(snapshot).value();
  }
  korvalen::json::JsonWriter writer(korvalen::json::Layout::Compact);
  write_snapshot_map(writer, map);
  std::printf("%s\n", writer.take().c_str());
  return 0;
}

int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

int resolve(const char* url) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url, nullptr, &error);
  if (proxies == nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  for (gchar** proxy = proxies; *proxy != nullptr; ++proxy) std::printf("%s\n", *proxy);
  g_strfreev(proxies);
  return 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return "[" + out + "]";
}

// "off", "configured", "partial [C][P][O]" or "mismatch [A][M]" and the three protocol flags.
int inspect(std::uint16_t port) {
  auto inspection = inspect_network_services(*korvalen::platform::desktop_proxy_settings(), port);
  if (!inspection) return fail(inspection.error());
  std::string line;
  if (std::holds_alternative<InspectionOff>(*inspection)) {
    line = "off";
  } else if (std::holds_alternative<InspectionConfigured>(*inspection)) {
    line = "configured";
  } else if (const auto* partial = std::get_if<InspectionPartial>(&*inspection)) {
    line =
        "partial " + joined(partial->configured) + joined(partial->partial) + joined(partial->off);
  } else {
    const auto& mismatch = std::get<InspectionMismatch>(*inspection);
    line = "mismatch " + joined(mismatch.automatic) + joined(mismatch.mismatched) +
           (mismatch.http_ok ? "H" : "-") + (mismatch.https_ok ? "S" : "-") +
           (mismatch.socks_ok ? "K" : "-");
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

// Workers reading and writing the settings while the main loop dispatches whatever the settings
// backend queued for it (a keyfile backend reloads its file when it changes).
int churn(std::uint16_t port, int rounds) {
  auto settings = korvalen::platform::desktop_proxy_settings();
  auto names = proxy_service_names(*settings);
  if (!names || names->empty()) return fail(names ? "no service" : names.error());
  const std::string service = names->front();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> running = 4;
  std::atomic<bool> lost = false;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&, worker] {
      for (int round = 0; round < rounds; ++round) {
        korvalen::platform::ProxyConfig config;
        config.flags = korvalen::platform::kProxyFlagDirect | korvalen::platform::kProxyFlagProxy;
        config.server = "127.0.0.1:" + std::to_string(port + (round + worker) % 7);
        config.bypass = "localhost;<local>";
        if (!settings->write(service, config) || !settings->read(service)) lost = true;
      }
      if (--running == 0) g_main_loop_quit(loop);
    });
  }
  g_main_loop_run(loop);
  for (std::thread& worker : workers) worker.join();
  g_main_loop_unref(loop);
  if (lost) return fail("a write or read failed");
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* lang = std::getenv("KORVALEN_PROBE_LANG");
  korvalen::store::set_message_language(lang != nullptr ? lang : "en");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return fail("usage: read | take-over PORT | hold PORT | give-back | resolve URL");
  const std::string& command = args[0];
  if (command == "read") return read_all();
  if (command == "resolve" && args.size() == 2) return resolve(args[1].c_str());
  if (command == "inspect" && args.size() == 2)
    return inspect(static_cast<std::uint16_t>(std::stoul(args[1])));
  if (command == "churn" && args.size() == 3) {
    return churn(static_cast<std::uint16_t>(std::stoul(args[1])), std::stoi(args[2]));
  }
  if (command == "give-back") {
    auto done = restore_system_proxy_locked(*manager({}));
    return done ? 0 : fail(done.error());
  }
  if (command == "park") {
    auto parked = suspend_system_proxy_for_tun(*manager({}));
    if (!parked) return fail(parked.error());
    if (!*parked) std::printf("nothing to park\n");
    return 0;
  }
  if ((command == "take-over" || command == "hold") && args.size() >= 2) {
    const auto port = static_cast<std::uint16_t>(std::stoul(args[1]));
    const int listener = command == "hold" ? listen_on(port) : 0;
    if (listener < 0) return fail("cannot listen on the port");
    auto done = enable_system_proxy(*manager({args.begin() + 2, args.end()}), port);
    if (!done) return fail(done.error());
    std::printf("ready\n");
    std::fflush(stdout);
    if (command == "hold") {
      for (;;) ::pause();
    }
    return 0;
  }
  return fail("unknown command " + command);
}
