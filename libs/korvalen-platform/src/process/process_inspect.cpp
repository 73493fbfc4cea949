#include "korvalen/platform/process_inspect.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "korvalen/platform/files.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/utf8.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kTcpListenState = 0x0A;

fs::path proc_dir_of(std::uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }

// Pids above INT_MAX cannot exist; pid 0 is no process we could look at.
bool is_possible_pid(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

Result<fs::path, IoError> read_exe_link(const fs::path& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return korvalen::unexpected(IoError::from_errno(errno));
  target.resize(static_cast<std::size_t>(length));
  // An executable replaced on disk (an update) reads back with this mark; the process still
  // runs the program installed at that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return fs::path(std::move(target));
}

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on.
Result<std::vector<std::string>, IoError> stat_fields(std::uint32_t pid) {
  const std::string stat = KV_TRY(read_file(proc_dir_of(pid) / "stat"));
  // The command name in parentheses may itself hold ") ", so the fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return korvalen::unexpected(IoError::invalid_input("unreadable process state"));
  }
  std::vector<std::string> fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  if (fields.empty())
    return korvalen::unexpected(IoError::invalid_input("unreadable process state"));
  return fields;
}

// The state letter of /proc/<pid>/stat, or the read error.
Result<char, IoError> process_state(std::uint32_t pid) {
  const std::vector<std::string> fields = KV_TRY(stat_fields(pid));
  return fields.front().front();
}

// 'Z' (zombie) and 'X' (dead): the process has ended and only its entry remains.
bool is_ended_state(char state) { return state == 'Z' || state == 'X'; }

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool same_image(const fs::path& image, const fs::path& expected) {
  const std::optional<fs::path> canonical_image = canonical_or_none(image);
  const std::optional<fs::path> canonical_expected = canonical_or_none(expected);
  if (canonical_image && canonical_expected) return *canonical_image == *canonical_expected;
  return image.native() == expected.native();
}

std::optional<std::uint32_t> parse_pid_name(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || !is_possible_pid(pid)) {
    return std::nullopt;
  }
  return pid;
}

// Every pid under /proc, ascending.
std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  auto entries = list_directory("/proc");
  if (!entries) return pids;
  for (const DirEntry& entry : *entries) {
    if (auto pid = parse_pid_name(entry.name)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<unsigned long> parse_hex(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of a /proc/net/{tcp,tcp6,udp,udp6} table: the endpoints as the kernel prints them,
// the state and the socket's inode.
struct ProcNetRow {
  std::string local;
  std::string remote;
  unsigned long state = 0;
  unsigned long inode = 0;
};

// The rows of one table in table order; lines that do not parse, and inode 0, are skipped.
std::vector<ProcNetRow> read_proc_net_table(const fs::path& table) {
  std::vector<ProcNetRow> rows;
  auto content = read_file(table);
  if (!content) return rows;
  std::istringstream lines(*content);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto state_code = parse_hex(state);
    unsigned long inode_number = 0;
    const auto [end, error] =
        std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    if (!state_code || error != std::errc() || end != inode.data() + inode.size() ||
        inode_number == 0) {
      continue;
    }
    rows.push_back({std::move(local), std::move(remote), *state_code, inode_number});
  }
  return rows;
}

// The inodes of the sockets listening on `port` in one /proc/net/tcp-style table, in table order.
void collect_listening_inodes(const fs::path& table, std::uint16_t port,
                              std::vector<unsigned long>& inodes) {
  for (const ProcNetRow& row : read_proc_net_table(table)) {
    const std::size_t colon = row.local.rfind(':');
    if (colon == std::string::npos || row.state != kTcpListenState) continue;
    const auto local_port = parse_hex(std::string_view(row.local).substr(colon + 1));
    if (local_port && *local_port == port) inodes.push_back(row.inode);
  }
}

// The socket inode that a /proc/<pid>/fd link names ("socket:[12345]"), or none.
std::optional<unsigned long> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  unsigned long inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (error != std::errc() || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

// For each wanted inode, the pids (ascending) whose descriptor table holds it.
std::map<unsigned long, std::vector<std::uint32_t>> socket_holders(
    const std::set<unsigned long>& wanted) {
  std::map<unsigned long, std::vector<std::uint32_t>> holders;
  for (const std::uint32_t pid : list_pids()) {
    const fs::path fd_dir = proc_dir_of(pid) / "fd";
    auto descriptors = list_directory(fd_dir);
    if (!descriptors) continue;  // another user's process, or gone meanwhile
    for (const DirEntry& descriptor : *descriptors) {
      auto target = read_exe_link(fd_dir / descriptor.name);
      if (!target) continue;
      const auto inode = socket_inode(target->native());
      if (!inode || !wanted.contains(*inode)) continue;
      std::vector<std::uint32_t>& pids = holders[*inode];
      if (pids.empty() || pids.back() != pid) pids.push_back(pid);
    }
  }
  return holders;
}

std::string command_name(std::uint32_t pid) {
  auto comm = read_file(proc_dir_of(pid) / "comm");
  if (!comm) return {};
  std::string name = std::move(*comm);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  // Any program may name itself with any bytes; the name is shown and sent as text.
  return text::to_utf8_lossy(name);
}

bool pidfd_has_ended(int pidfd, std::uint32_t pid) {
  // siginfo-less probe: signal 0 through the pidfd fails with ESRCH once the process is gone.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH) return true;
  return process_has_ended(pid);
}

}  // namespace

Result<fs::path, IoError> current_executable_path() { return read_exe_link("/proc/self/exe"); }

std::optional<fs::path> running_appimage_path() {
  const char* image = std::getenv("APPIMAGE");
  const char* mount = std::getenv("APPDIR");
  if (image == nullptr || mount == nullptr) return std::nullopt;
  const fs::path file(image);
  const fs::path root = fs::path(mount).lexically_normal();
  if (!file.is_absolute() || !root.is_absolute()) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto own = current_executable_path();
  if (!own) return std::nullopt;
  const fs::path inside = own->lexically_normal();
  auto part = inside.begin();
  for (const fs::path& component : root) {
    if (component.empty()) continue;  // the trailing separator of "/tmp/.mount_x/"
    if (part == inside.end() || *part != component) return std::nullopt;
    ++part;
  }
  return file;
}

Result<fs::path, IoError> process_executable(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return korvalen::unexpected(IoError::from_errno(ENOENT));
  return read_exe_link(proc_dir_of(pid) / "exe");
}

bool process_has_ended(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return true;
  auto state = process_state(pid);
  if (!state) return state.error().kind() == IoErrorKind::NotFound;
  return is_ended_state(*state);
}

Result<std::uint64_t, IoError> process_start_time(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return korvalen::unexpected(IoError::from_errno(ENOENT));
  const std::vector<std::string> fields = KV_TRY(stat_fields(pid));
  // Field 22 of the file, the 20th after the command name.
  constexpr std::size_t kStartTimeIndex = 22 - 3;
  std::uint64_t ticks = 0;
  if (fields.size() <= kStartTimeIndex) {
    return korvalen::unexpected(IoError::invalid_input("unreadable process start time"));
  }
  const std::string& field = fields[kStartTimeIndex];
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) {
    return korvalen::unexpected(IoError::invalid_input("unreadable process start time"));
  }
  return ticks;
}

Result<std::uint32_t, IoError> process_parent(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return korvalen::unexpected(IoError::from_errno(ENOENT));
  const std::vector<std::string> fields = KV_TRY(stat_fields(pid));
  // Field 4 of the file, the second after the command name.
  if (fields.size() <= 1) {
    return korvalen::unexpected(IoError::invalid_input("unreadable parent process"));
  }
  std::uint32_t parent = 0;
  const std::string& field = fields[1];
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), parent);
  if (error != std::errc() || end != field.data() + field.size()) {
    return korvalen::unexpected(IoError::invalid_input("unreadable parent process"));
  }
  return parent;
}

namespace {

// pidfds of this process's live children, each confirmed after it was opened: a pid that a child
// left and another process took would no longer name a child of ours.
std::vector<UniqueFd> own_children() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<UniqueFd> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (bad != std::errc() || end != name.data() + name.size()) continue;
    const auto parent = process_parent(pid);
    if (!parent || *parent != self) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) continue;
    const auto confirmed = process_parent(pid);
    if (confirmed && *confirmed == self) children.push_back(std::move(pidfd));
  }
  return children;
}

// Waits until every pidfd reads as ended or `deadline` passes; the pidfds of those still running.
std::vector<UniqueFd> wait_for_ends(std::vector<UniqueFd> processes,
                                    std::chrono::steady_clock::time_point deadline) {
  std::vector<UniqueFd> running;
  for (UniqueFd& process : processes) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ended{process.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready < 0 && errno == EINTR) continue;
      running.push_back(std::move(process));
      break;
    }
  }
  return running;
}

}  // namespace

void end_children(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) {
  std::vector<UniqueFd> running =
      wait_for_ends(own_children(), std::chrono::steady_clock::now() + grace);
  if (running.empty()) return;
  for (const UniqueFd& process : running) {
    (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
  }
  (void)wait_for_ends(std::move(running), std::chrono::steady_clock::now() + after_kill);
}

Result<std::vector<std::string>, IoError> process_command_line(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return korvalen::unexpected(IoError::from_errno(ENOENT));
  const std::string raw = KV_TRY(read_file(proc_dir_of(pid) / "cmdline"));
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = std::min(raw.find('\0', start), raw.size());
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

ProcessImageMatch verify_process_identity(std::uint32_t pid, const fs::path& expected,
                                          std::optional<std::uint64_t> start_time) {
  const ProcessImageMatch image = verify_process_image(pid, expected);
  if (image != ProcessImageMatch::Same || !start_time) return image;
  auto started = process_start_time(pid);
  if (!started) {
    return started.error().kind() == IoErrorKind::NotFound ? ProcessImageMatch::Different
                                                           : ProcessImageMatch::Unknown;
  }
  return *started == *start_time ? ProcessImageMatch::Same : ProcessImageMatch::Different;
}

ProcessImageMatch verify_process_image(std::uint32_t pid, const fs::path& expected) {
  if (!is_possible_pid(pid)) return ProcessImageMatch::Different;
  auto state = process_state(pid);
  if (!state) {
    return state.error().kind() == IoErrorKind::NotFound ? ProcessImageMatch::Different
                                                         : ProcessImageMatch::Unknown;
  }
  if (is_ended_state(*state)) return ProcessImageMatch::Different;

  auto image = process_executable(pid);
  if (!image) {
    // ENOENT: it ended meanwhile, or it is a kernel thread, which runs no executable at all.
    return image.error().kind() == IoErrorKind::NotFound ? ProcessImageMatch::Different
                                                         : ProcessImageMatch::Unknown;
  }
  return same_image(*image, expected) ? ProcessImageMatch::Same : ProcessImageMatch::Different;
}

SignalOutcome signal_verified_process(std::uint32_t pid, const fs::path& expected, int signal,
                                      std::optional<std::uint64_t> start_time) {
  if (!is_possible_pid(pid)) return SignalOutcome::Gone;
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd.valid()) return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;

  // Checked only now that the pidfd pins the process: should the pid have been reused before
  // the pidfd was opened, the check below sees the new process, and it is the one signalled.
  if (verify_process_identity(pid, expected, start_time) != ProcessImageMatch::Same) {
    return pidfd_has_ended(pidfd.get(), pid) ? SignalOutcome::Gone : SignalOutcome::Refused;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0) {
    return SignalOutcome::Sent;
  }
  return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
}

std::vector<ProcessImage> find_processes_running(const std::vector<fs::path>& executables) {
  std::vector<ProcessImage> found;
  // The file names only narrow the search down; the link target is what decides. A candidate
  // that is itself a link is run under its target's name, so that name preselects too.
  std::set<std::string> names;
  for (const fs::path& executable : executables) {
    names.insert(executable.filename().native());
    if (auto canonical = canonical_or_none(executable)) names.insert(canonical->filename());
  }
  if (names.empty()) return found;

  for (const std::uint32_t pid : list_pids()) {
    auto image = process_executable(pid);
    if (!image || !names.contains(image->filename().native())) continue;
    for (const fs::path& executable : executables) {
      if (verify_process_image(pid, executable) == ProcessImageMatch::Same) {
        found.push_back(ProcessImage{pid, executable});
        break;
      }
    }
  }
  return found;
}

namespace {

constexpr unsigned long kTcpEstablishedState = 0x01;

// "0100007F" (IPv4) or 32 hex digits (IPv6): the kernel prints the address as 32-bit words in
// host byte order, so each word is copied back as it is held in memory.
bool parse_proc_address(std::string_view hex, std::array<std::uint8_t, 16>& bytes) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  bytes.fill(0);
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    const auto value = parse_hex(hex.substr(word * 8, 8));
    if (!value) return false;
    const auto word_value = static_cast<std::uint32_t>(*value);
    std::memcpy(bytes.data() + word * 4, &word_value, 4);
  }
  return true;
}

bool parse_proc_endpoint(std::string_view text, std::array<std::uint8_t, 16>& address,
                         std::uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto parsed_port = parse_hex(text.substr(colon + 1));
  if (!parsed_port || *parsed_port > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(*parsed_port);
  return parse_proc_address(text.substr(0, colon), address);
}

// The rows of one /proc/net table with their inodes; TCP rows only when established.
void collect_socket_rows(const fs::path& table, SocketOwners::Protocol protocol, bool ipv6,
                         std::vector<std::pair<SocketOwners, unsigned long>>& rows) {
  for (const ProcNetRow& line : read_proc_net_table(table)) {
    if (protocol == SocketOwners::Protocol::Tcp && line.state != kTcpEstablishedState) continue;
    SocketOwners row;
    row.protocol = protocol;
    row.ipv6 = ipv6;
    if (!parse_proc_endpoint(line.local, row.local_address, row.local_port) ||
        !parse_proc_endpoint(line.remote, row.remote_address, row.remote_port)) {
      continue;
    }
    rows.emplace_back(std::move(row), line.inode);
  }
}

}  // namespace

std::vector<SocketOwners> read_socket_owners(bool tcp, bool udp) {
  std::vector<std::pair<SocketOwners, unsigned long>> rows;
  if (tcp) {
    collect_socket_rows("/proc/net/tcp", SocketOwners::Protocol::Tcp, false, rows);
    collect_socket_rows("/proc/net/tcp6", SocketOwners::Protocol::Tcp, true, rows);
  }
  if (udp) {
    collect_socket_rows("/proc/net/udp", SocketOwners::Protocol::Udp, false, rows);
    collect_socket_rows("/proc/net/udp6", SocketOwners::Protocol::Udp, true, rows);
  }
  if (rows.empty()) return {};
  std::set<unsigned long> inodes;
  for (const auto& [row, inode] : rows) inodes.insert(inode);
  const auto holders = socket_holders(inodes);
  std::vector<SocketOwners> owners;
  owners.reserve(rows.size());
  for (auto& [row, inode] : rows) {
    if (const auto found = holders.find(inode); found != holders.end()) row.pids = found->second;
    owners.push_back(std::move(row));
  }
  return owners;
}

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) {
  if (!is_possible_pid(pid)) return std::nullopt;
  auto target = read_exe_link(proc_dir_of(pid) / "exe");
  if (!target) return std::nullopt;
  return std::move(*target);
}

std::vector<PortOwner> find_tcp_listeners(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  collect_listening_inodes("/proc/net/tcp", port, inodes);
  collect_listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return {};

  const auto holders = socket_holders(std::set<unsigned long>(inodes.begin(), inodes.end()));
  std::vector<PortOwner> owners;
  std::set<std::uint32_t> seen;
  for (const unsigned long inode : inodes) {
    const auto holder = holders.find(inode);
    if (holder == holders.end()) continue;
    for (const std::uint32_t pid : holder->second) {
      if (seen.insert(pid).second) owners.push_back(PortOwner{pid, command_name(pid)});
    }
  }
  return owners;
}

}  // namespace korvalen::platform
