#pragma once

// What /proc tells a test about the processes it started: the TCP ports a process listens on (a
// server started on port 0 takes a port the kernel picks, and this is how a test learns it,
// without a window in which another test can take the port first), and the processes a process
// started, so that none outlives the test's temporary files.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvalen::desktop::testing {

// The socket inodes among the descriptors of `pid`.
inline std::set<std::string> socket_inodes_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// One listening TCP socket of /proc/net/tcp or tcp6: its local address as the table writes it
// (hexadecimal, in the kernel's byte order), its port and its inode.
struct ListeningSocket {
  std::string address;
  std::uint16_t port = 0;
  std::string inode;
};

// The listening TCP sockets of this network namespace, IPv4 first.
inline std::vector<ListeningSocket> listening_sockets() {
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      sockets.push_back(
          {local.substr(0, colon),
           static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
    }
  }
  return sockets;
}

// The ports `pid` listens on (IPv4 and IPv6), lowest first.
inline std::set<std::uint16_t> listening_ports_of(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes_of(pid);
  std::set<std::uint16_t> ports;
  for (const ListeningSocket& socket : listening_sockets()) {
    if (inodes.contains(socket.inode)) ports.insert(socket.port);
  }
  return ports;
}

// Where something listens on TCP `port`: "127.0.0.1", "0.0.0.0", "::1", "::", another address
// as the table writes it, or "none".
inline std::string listening_address(std::uint16_t port) {
  for (const ListeningSocket& socket : listening_sockets()) {
    if (socket.port != port) continue;
    if (socket.address == "0100007F") return "127.0.0.1";
    if (socket.address == "00000000") return "0.0.0.0";
    if (socket.address == std::string(32, '0')) return "::";
    if (socket.address == "00000000000000000000000001000000") return "::1";
    return socket.address;
  }
  return "none";
}

// The live processes below `pid`: its children, their children and so on, parents first.
inline std::vector<pid_t> descendants_of(pid_t pid) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (state != "Z") children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{pid};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (auto [child, end] = children.equal_range(parent); child != end; ++child) {
      found.push_back(child->second);
      next.push_back(child->second);
    }
  }
  return found;
}

// A file of /proc/`pid` whose entries are separated by NUL bytes (cmdline, environ), as its
// entries; empty when it cannot be read (the process has gone, or is not ours to read).
inline std::vector<std::string> proc_entries(pid_t pid, const char* file) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / file, std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// A live process as a test names it in a message: its pid and command line.
inline std::string describe_process(pid_t pid) {
  std::string text = std::to_string(pid);
  for (const std::string& argument : proc_entries(pid, "cmdline")) text += " " + argument;
  return text;
}

// The live processes (zombies have ended) whose environment holds the entry `environment_entry`
// ("NAME=value"), or whose command line holds the text `argument_part`, but `except`. A program
// started with an environment of its own hands it to everything it starts, which is how a test
// finds every process of it, wherever it has been reparented; a process that was given a
// cleaned environment (a core) is found by what its command line names.
inline std::vector<pid_t> processes_marked_by(const std::string& environment_entry,
                                              const std::string& argument_part,
                                              const std::vector<pid_t>& except = {}) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (pid == ::getpid() || std::find(except.begin(), except.end(), pid) != except.end()) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    // Under the sanitizers a process that ends starts llvm-symbolizer to print its report; the
    // symbolizer is the sanitizer's, not the program's, and ends once its parent's pipe closes.
    if (stat.compare(0, close, name + " (llvm-symbolizer") == 0) continue;
    const std::vector<std::string> environment = proc_entries(pid, "environ");
    const std::vector<std::string> arguments = proc_entries(pid, "cmdline");
    const bool marked =
        std::find(environment.begin(), environment.end(), environment_entry) != environment.end() ||
        std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
          return argument.find(argument_part) != std::string::npos;
        });
    if (marked) found.push_back(pid);
  }
  return found;
}

// Processes held by pidfds, so that a pid reused after one ended is never waited for or hit.
class ProcessGroupWatch {
 public:
  explicit ProcessGroupWatch(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~ProcessGroupWatch() {
    for (const int fd : fds_) ::close(fd);
  }
  ProcessGroupWatch(const ProcessGroupWatch&) = delete;
  ProcessGroupWatch& operator=(const ProcessGroupWatch&) = delete;

  void signal_all(int signal) {
    for (const int fd : fds_) ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  }

  // True once every process has ended, false at `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    for (const int fd : fds_) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ended{fd, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(left.count())) > 0) break;
      }
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

}  // namespace korvalen::desktop::testing
