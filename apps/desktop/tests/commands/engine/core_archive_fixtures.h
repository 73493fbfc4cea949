#pragma once

// Release archives made in the test: a native executable (the test engine, padded with zeros to
// the size a test needs, which leaves it runnable) gzip-compressed like a mihomo asset or inside
// a gzip-compressed tar like a sing-box asset; and their SHA-256.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvalen::desktop::testing {

// The test engine's image, cut or padded with zeros to `size` bytes (a cut one does not run).
inline std::string engine_image(std::size_t size) {
  std::ifstream in(KORVALEN_TEST_ENGINE, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.empty()) throw std::runtime_error("cannot read the test engine");
  bytes.resize(size, '\0');
  return bytes;
}

// The test engine, runnable, padded to at least `size` bytes (sanitizer builds are larger).
inline std::string runnable_engine_image(std::size_t size) {
  std::ifstream in(KORVALEN_TEST_ENGINE, std::ios::binary | std::ios::ate);
  const auto own = static_cast<std::size_t>(in.tellg());
  return engine_image(own > size ? own : size);
}

inline std::string gzip_bytes(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

struct TarEntry {
  std::string name;
  std::string content;
  bool directory = false;
};

inline std::string tar_gz_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  const auto append = [](struct archive*, void* user, const void* buffer, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  archive_write_open(writer, &out, nullptr, append, nullptr);
  for (const TarEntry& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_filetype(entry, item.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    archive_write_header(writer, entry);
    if (!item.content.empty()) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

inline std::string sha256_hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace korvalen::desktop::testing
