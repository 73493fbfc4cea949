#include "korvalen/platform/process_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the writer closes the pipe (true) or the deadline passes (false), keeping the
// first `max_bytes`.
Result<bool, IoError> read_until_closed(int fd, Clock::time_point deadline, std::size_t max_bytes,
                                        std::string& kept) {
  std::array<char, 4096> block{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (ready == 0) return false;
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return true;
    const std::size_t room = max_bytes - std::min(max_bytes, kept.size());
    kept.append(block.data(), std::min(room, static_cast<std::size_t>(got)));
  }
}

}  // namespace

Result<ProgramOutput, IoError> run_for_output(SpawnRequest request,
                                              std::chrono::milliseconds timeout,
                                              std::size_t max_output_bytes, OutputStreams streams) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(IoError::from_errno(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const bool with_error = streams == OutputStreams::OutputAndError;
  std::erase_if(request.descriptors, [with_error](const FdMapping& mapping) {
    return mapping.child_fd == 1 || (with_error && mapping.child_fd == 2);
  });
  request.descriptors.push_back({1, write_end.get()});
  if (with_error) request.descriptors.push_back({2, write_end.get()});
  ChildProcess child = KV_TRY(spawn_process(request));
  // The program's copy is the only writer left, so its end (or its closing) ends the reading.
  write_end = UniqueFd();

  // On an error the handle kills and reaps the program as it goes.
  const Clock::time_point deadline = Clock::now() + timeout;
  ProgramOutput answer;
  const bool closed = KV_TRY(read_until_closed(read_end.get(), deadline, max_output_bytes,
                                               answer.output));
  if (closed) answer.status = KV_TRY(child.wait_until(deadline));
  if (!answer.status) KV_TRY_VOID(child.kill_and_wait());
  return answer;
}

}  // namespace korvalen::platform
