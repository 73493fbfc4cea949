#pragma once

// Looking at other processes through /proc: which executable a process runs, which processes run
// one of a set of executables, and which processes listen on a TCP port. Nothing here signals a
// process; it answers the identity questions that must be settled before anything is killed.
// Paths compare exactly, byte for byte: Linux file names are case-sensitive.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::platform {

// What executable file names end with on this system: nothing on Linux ("mihomo", "sing-box").
inline constexpr std::string_view kExecutableSuffix = "";

// The path of the running program's own executable (/proc/self/exe resolved), without the
// " (deleted)" mark of a replaced file.
Result<std::filesystem::path, IoError> current_executable_path();

// The AppImage file the running program was started from: $APPIMAGE, when it is an absolute
// path of a regular file and our own executable lies inside the AppImage's mount ($APPDIR).
// None otherwise: a program that merely inherited the variables of another AppImage that
// started it is not that AppImage.
std::optional<std::filesystem::path> running_appimage_path();

// Whether a process runs an expected executable.
enum class ProcessImageMatch {
  Same,
  Different,  // another executable, or no such (live) process any more
  Unknown,    // the process exists or may exist, but could not be examined
};

// Compares the executable of `pid` with `expected`, both canonicalised (links resolved); when
// either cannot be canonicalised (the executable was replaced or removed since the process
// started) the texts are compared as they are. A missing process, a zombie and pid 0 are
// Different; a process whose executable link cannot be read (another user's, a kernel thread
// we may not look at) is Unknown, which callers must never take as "gone".
ProcessImageMatch verify_process_image(std::uint32_t pid, const std::filesystem::path& expected);

// The target of /proc/<pid>/exe, without the " (deleted)" mark of a replaced file. NotFound when
// there is no such process or it has no executable (kernel threads, zombies).
Result<std::filesystem::path, IoError> process_executable(std::uint32_t pid);

// Whether `pid` has ended: no /proc entry, or only a zombie or dead entry left.
bool process_has_ended(std::uint32_t pid);

// When `pid` started, in clock ticks after boot (/proc/<pid>/stat). A pid and its start time
// name one process for the life of the system: a later process that reuses the pid starts later.
// NotFound when there is no such process.
Result<std::uint64_t, IoError> process_start_time(std::uint32_t pid);

// The parent of `pid` (/proc/<pid>/stat). NotFound when there is no such process.
Result<std::uint32_t, IoError> process_parent(std::uint32_t pid);

// Ends the children of this process, whoever made them (a library's helper processes among
// them): the call waits until every child has ended, for at most `grace`; those still running
// then are killed and waited for, for at most `after_kill`. A child is signalled only through a
// pidfd confirmed to name a child of this process, so a reused pid is never hit.
void end_children(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill);

// The arguments `pid` was started with (/proc/<pid>/cmdline), the program name first. Empty for
// a process that has ended or runs no program (a zombie, a kernel thread).
Result<std::vector<std::string>, IoError> process_command_line(std::uint32_t pid);

// verify_process_image, and with `start_time` also the start of the process: the same pid and
// executable in a process that started at another moment (a reused pid) is Different.
ProcessImageMatch verify_process_identity(std::uint32_t pid, const std::filesystem::path& expected,
                                          std::optional<std::uint64_t> start_time);

enum class SignalOutcome {
  Sent,     // the process was confirmed to run `expected` and the signal was delivered
  Gone,     // the process had already ended (or been reaped) when we reached it
  Refused,  // its identity could not be confirmed on the pidfd: nothing was sent
};

// Sends `signal` to `pid` only when it runs `expected` (and, with `start_time`, started then).
// The process is held through a pidfd (pidfd_open) before its identity is checked and the
// signal goes through that pidfd, so a pid that was reused in between is never hit: the pidfd
// still names the old process, and the send fails as Gone.
SignalOutcome signal_verified_process(std::uint32_t pid, const std::filesystem::path& expected,
                                      int signal,
                                      std::optional<std::uint64_t> start_time = std::nullopt);

struct ProcessImage {
  std::uint32_t pid;
  std::filesystem::path executable;  // the entry of the searched list that the process runs
};

// Every live process whose executable is one of `executables`, in ascending pid order. The file
// names only preselect; a process is listed only when verify_process_image answers Same for an
// entry, the first such entry in list order. Processes that cannot be examined are left out.
std::vector<ProcessImage> find_processes_running(
    const std::vector<std::filesystem::path>& executables);

struct PortOwner {
  std::uint32_t pid;
  std::string image_name;  // /proc/<pid>/comm; empty when it could not be read
};

// The processes holding a TCP socket in the LISTEN state on `port` (any local address, IPv4 or
// IPv6), each pid once, in the order of their sockets in /proc/net/tcp and then tcp6 of this
// network namespace; the owners are found by the socket inodes under /proc/<pid>/fd.
// Processes whose descriptors we may not read (other users') cannot be tied to a socket and
// are absent; the list is then shorter, never wrong.
std::vector<PortOwner> find_tcp_listeners(std::uint16_t port);

// One socket of this network namespace with the processes holding it.
struct SocketOwners {
  enum class Protocol { Tcp, Udp };
  Protocol protocol = Protocol::Tcp;
  bool ipv6 = false;
  // Address bytes in network order; an IPv4 address fills the first 4 bytes.
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t remote_port = 0;
  // The processes whose descriptor tables hold the socket, ascending; empty when none of them
  // may be examined (other users' processes).
  std::vector<std::uint32_t> pids;
};

// The established TCP sockets (when `tcp`) and all UDP sockets (when `udp`) from
// /proc/net/{tcp,tcp6,udp,udp6}, IPv4 before IPv6, with their holders; a table that cannot be
// read contributes nothing. The descriptor tables are walked only when a row was found.
std::vector<SocketOwners> read_socket_owners(bool tcp, bool udp);

// The executable path of a live process (/proc/<pid>/exe), or none.
std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

}  // namespace korvalen::platform
