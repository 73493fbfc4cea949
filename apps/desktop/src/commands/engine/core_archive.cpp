/*
 * Unpacks an engine's executable from a downloaded gzip file to a path the caller chooses, reading
 * the archive as a stream through libarchive. Depending on the engine, the content is a tar
 * archive searched for the right entry or the bare binary itself. Either way the data goes through
 * one copy loop that caps the unpacked size. Only a successful return makes the output usable,
 * since a failure can leave a partial file there.
 */
#include "commands/engine/core_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "commands/engine/core_release.h"
#include "engine/ensure_core_running.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr std::size_t kBlockBytes = 8192;

struct ArchiveDeleter {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveDeleter>;

// libarchive may have no message set and then gives null, which must not reach std::string.
std::string reader_text(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown error";
}

std::string not_found_text() {
  return text::pick({"Core executable not found inside archive", "压缩包内未找到内核可执行文件"});
}

// Copies the current entry's data into a new 0755 file at `output`.
Result<void, std::string> copy_entry(struct archive* reader, const std::filesystem::path& output,
                                     std::uint64_t max_bytes) {
  auto file = platform::open_regular_file(output, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!file) return unexpected(file.error().to_string());
  // The process umask may have narrowed the mode: an engine must be runnable by its owner.
  if (::fchmod(file->get(), 0755) != 0) {
    return unexpected(text::format_text("extract: {}", {std::strerror(errno)}));
  }
  std::array<char, kBlockBytes> block{};
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, block.data(), block.size());
    if (got == 0) return {};
    if (got < 0) return unexpected(text::format_text("extract: {}", {reader_text(reader)}));
    written += static_cast<std::uint64_t>(got);
    // Counted on unpacked bytes and tested before the write, so the file never grows past the
    // limit whatever the archive claims. With a limit of 10000, a first block of 8192 is written
    // and a second full one, making 16384, is refused.
    if (written > max_bytes) {
      return unexpected(text::format_text("extract: unpacked binary exceeds {} bytes",
                                          {std::to_string(max_bytes)}));
    }
    auto put = platform::write_all(file->get(), std::string_view(block.data(), got));
    if (!put) return unexpected(text::format_text("extract: {}", {put.error().to_string()}));
  }
}

}  // namespace

// Accepts the bare executable name, or a path that ends in it and starts with the engine's label
// and a hyphen. If both were "sing-box", "sing-box-1.0/sing-box" would match, but "other/sing-box"
// and "./sing-box" would not.
bool is_core_archive_entry(std::string_view name, store::EngineKind engine) {
  const std::string executable = core_executable_name(engine);
  const std::string label(engine_label(engine));
  if (name == executable) return true;
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos || name.substr(slash + 1) != executable) return false;
  return name.substr(0, label.size() + 1) == label + "-";
}

Result<void, std::string> extract_core_from_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& output,
                                                    store::EngineKind engine,
                                                    std::uint64_t max_bytes) {
  // Opened by us so that a link in place of the archive is refused like everywhere else.
  auto source = platform::open_regular_file(archive, O_RDONLY);
  if (!source) return unexpected(source.error().to_string());

  ArchiveReader reader(archive_read_new());
  if (!reader) return unexpected(std::string("archive: out of memory"));
  const bool tarball = engine == store::EngineKind::SingBox;
  archive_read_support_filter_gzip(reader.get());
  if (tarball) {
    archive_read_support_format_tar(reader.get());
  } else {
    archive_read_support_format_raw(reader.get());
  }
  // libarchive does not close a descriptor opened this way: `source` owns it and, being declared
  // before `reader`, is destroyed after it.
  if (archive_read_open_fd(reader.get(), source->get(), kBlockBytes) != ARCHIVE_OK) {
    return unexpected(text::format_text("archive: {}", {reader_text(reader.get())}));
  }

  struct archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) return unexpected(not_found_text());
    // The error codes are negative and grow worse downwards, so a mere warning passes and the
    // entry is still considered.
    if (next < ARCHIVE_WARN) {
      return unexpected(text::format_text("archive entry: {}", {reader_text(reader.get())}));
    }
    // Without a gzip layer the raw reader would pass any file through as the binary.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return unexpected(std::string("archive: not a gzip stream"));
    }
    // The raw format presents the whole unpacked stream as one entry without a meaningful name, so
    // there is nothing to match.
    if (!tarball) return copy_entry(reader.get(), output, max_bytes);
    const char* name = archive_entry_pathname(entry);
    // The type test passes over directories and links that bear the right name. The entry's path
    // only selects it and never decides where the data is written. Entries that do not match are
    // skipped by the next header read.
    if (archive_entry_filetype(entry) == AE_IFREG && name != nullptr &&
        is_core_archive_entry(name, engine)) {
      return copy_entry(reader.get(), output, max_bytes);
    }
  }
}

}  // namespace korvalen::desktop
