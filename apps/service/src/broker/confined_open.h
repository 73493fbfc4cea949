#pragma once

// Opening a path that must stay inside one directory, as the kernel resolves it for openat2:
// either below the directory and without following any symbolic link, or inside it as if it
// were the root directory. Where a sandbox refuses openat2 (systemd's RestrictSUIDSGID= answers
// ENOSYS, since its filter cannot look into the flags behind the pointer; some older sandboxes
// answer EPERM), the same resolution is done in user space, one component at a time, with the
// same refusals and the same errno values, so the texts callers make of them do not change. The
// first refusal is remembered and later opens go straight to the user-space walk.
//
// Both return a descriptor with close-on-exec set, or -1 and errno.

#include <cstdint>
#include <filesystem>

namespace korvalen::service {

// `relative` below `directory` (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|
// RESOLVE_NO_MAGICLINKS): a symbolic link anywhere fails with ELOOP, an absolute path or a ".."
// that would leave the directory with EXDEV. O_NOFOLLOW is added, so with O_PATH a link as the
// last component is handed back as the link itself.
int open_beneath(int directory, const std::filesystem::path& relative, std::uint64_t flags,
                 std::uint64_t mode = 0);

// `path` resolved inside `root` as if that were the root directory (openat2 with
// RESOLVE_IN_ROOT|RESOLVE_NO_MAGICLINKS): an absolute path or link target starts at `root`, ".."
// at `root` stays there, symbolic links are followed (at most 40, else ELOOP), and a link on
// procfs, where the descriptor links live, fails with ELOOP.
int open_in_root(int root, const std::filesystem::path& path, std::uint64_t flags,
                 std::uint64_t mode = 0);

// The user-space walks behind the two when openat2 is refused; callers use the functions above,
// tests hold these against the kernel's own answers.
int walk_beneath(int directory, const std::filesystem::path& relative, std::uint64_t flags,
                 std::uint64_t mode = 0);
int walk_in_root(int root, const std::filesystem::path& path, std::uint64_t flags,
                 std::uint64_t mode = 0);

}  // namespace korvalen::service
