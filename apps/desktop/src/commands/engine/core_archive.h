#pragma once

// Takes an engine's executable out of its Linux release archive: mihomo ships the bare binary
// gzip-compressed (".gz"), sing-box a gzip-compressed tar (".tar.gz") holding a folder named
// after the release with the binary inside. The archive is read from its file and the binary
// written to `output` in blocks; neither is held in memory whole.
//
// Unpacking stops with an error once the binary grows past `max_bytes`: a corrupt or hostile
// archive cannot fill the disk.

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvalen/base/result.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {

inline constexpr std::uint64_t kMaxUnpackedCoreBytes = 512ull * 1024 * 1024;

// Errors: the system's text when the archive or the output cannot be opened; "archive: {}" when
// it is not a gzip stream (or, for sing-box, not a tar inside one); "archive entry: {}" when an
// entry's header cannot be read; "extract: {}" when reading or writing the binary fails or it is
// too large; "Core executable not found inside archive" / "压缩包内未找到内核可执行文件" when no
// entry is the executable. The output is 0755.
Result<void, std::string> extract_core_from_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& output,
                                                    store::EngineKind engine,
                                                    std::uint64_t max_bytes = kMaxUnpackedCoreBytes);

// Whether a tar entry named `name` is the engine's executable: a regular file whose last path
// component is the executable's name and whose full name starts with the engine label followed
// by "-" (the release folder) or is the executable's name alone. Case-sensitive.
bool is_core_archive_entry(std::string_view name, store::EngineKind engine);

}  // namespace korvalen::desktop
