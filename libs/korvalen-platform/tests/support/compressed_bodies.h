#pragma once

// Bodies compressed as servers send them, for loopback servers that answer with a
// Content-Encoding: gzip and zlib-wrapped deflate (zlib), br (brotli's encoder) and zstd. A test
// target that uses a compressor links its library (ZLIB::ZLIB, PkgConfig::PLATFORM_BROTLI_ENC,
// PkgConfig::PLATFORM_ZSTD).

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::platform::testing {

// `window_bits` as deflateInit2 takes them: 15 + 16 for gzip, 15 for zlib-wrapped deflate.
inline std::string zlib_compress(std::string_view data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

inline std::string gzip_compress(std::string_view data) { return zlib_compress(data, 15 + 16); }
inline std::string deflate_compress(std::string_view data) { return zlib_compress(data, 15); }

inline std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

inline std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

struct Coding {
  const char* name;  // the Content-Encoding value
  std::string (*compress)(std::string_view);
};

// Every coding the HTTP client decodes.
inline const std::vector<Coding>& every_coding() {
  static const std::vector<Coding> codings = {{"gzip", gzip_compress},
                                              {"deflate", deflate_compress},
                                              {"br", brotli_compress},
                                              {"zstd", zstd_compress}};
  return codings;
}

}  // namespace korvalen::platform::testing
