// A compressed body that decodes to far more than the cap (a decompression bomb): the decoding
// stops at the cap, the caller is told the body is too large, and memory does not grow with what
// the body would have decoded to. The bombs are written by hand, at ratios no compressor reaches.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "../support/loopback_server.h"
#include "korvalen/platform/http_client.h"

namespace korvalen::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Request;
using testing::Response;

constexpr std::size_t kMiB = 1024 * 1024;

// Deflate's bit order: values from their least significant bit, Huffman codes from their most.
class BitWriter {
 public:
  void value(std::uint32_t bits, int count) {
    pending_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += count;
    while (count_ >= 8) {
      bytes_.push_back(static_cast<char>(pending_ & 0xFF));
      pending_ >>= 8;
      count_ -= 8;
    }
  }
  void code(std::uint32_t code, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1U) << (length - 1 - i);
    value(reversed, length);
  }
  std::string finish() {
    if (count_ > 0) bytes_.push_back(static_cast<char>(pending_ & 0xFF));
    pending_ = 0;
    count_ = 0;
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::uint64_t pending_ = 0;
  int count_ = 0;
};

// gzip of `size` zero bytes in one block of fixed Huffman codes: one literal zero, then copies of
// 258 bytes from one byte back (13 bits each). The trailer's checksum is left zero: the cap ends
// the decoding long before it.
std::string gzip_bomb(std::size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  BitWriter bits;
  bits.value(1, 1);     // the last block
  bits.value(1, 2);     // fixed Huffman codes
  bits.code(0x30, 8);   // literal 0
  for (std::size_t written = 1; written + 258 <= size; written += 258) {
    bits.code(0xC5, 8);  // length code 285: 258 bytes
    bits.code(0, 5);     // distance code 0: one byte back
  }
  bits.code(0, 7);  // end of block
  out += bits.finish();
  out.append(8, '\0');
  return out;
}

// zstd of `size` bytes 'A' (a multiple of 128 KiB) as run-length blocks of 128 KiB, four bytes
// each.
std::string zstd_bomb(std::size_t size) {
  std::string out("\x28\xb5\x2f\xfd", 4);
  out.push_back('\x00');  // no content size, no checksum, no dictionary, a window descriptor
  out.push_back('\x38');  // a window of 128 KiB
  constexpr std::uint32_t kBlock = 128 * 1024;
  for (std::size_t written = 0; written < size; written += kBlock) {
    const bool last = written + kBlock >= size;
    const std::uint32_t header = (kBlock << 3) | (1U << 1) | (last ? 1U : 0U);  // run-length
    out.push_back(static_cast<char>(header & 0xFF));
    out.push_back(static_cast<char>((header >> 8) & 0xFF));
    out.push_back(static_cast<char>((header >> 16) & 0xFF));
    out.push_back('A');
  }
  return out;
}

// The peak resident size since the last reset_peak_memory(), in bytes; none where the kernel
// does not tell.
std::optional<std::size_t> peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  return static_cast<bool>(clear << "5" << std::flush);
}

TEST(HttpClientDecompressionBomb, StopsDecodingAtTheCapWithoutHoldingWhatTheBodyExpandsTo) {
  struct Bomb {
    const char* coding;
    std::string body;
    std::size_t expands_to;
    char byte;
  };
  const Bomb bombs[] = {
      {"gzip", gzip_bomb(256 * kMiB), 256 * kMiB, '\0'},
      {"zstd", zstd_bomb(1024 * kMiB), 1024 * kMiB, 'A'},
  };
  const Bomb* serving = nullptr;
  LoopbackServer server;
  server.set_handler([&serving](const Request&) {
    Response response = Response::text(200, serving->body);
    response.headers.emplace_back("Content-Encoding", serving->coding);
    return response;
  });
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.coding);
    serving = &bomb;
    ASSERT_LT(bomb.body.size() * 100, bomb.expands_to) << "a bomb";
    for (const bool sink : {false, true}) {
      SCOPED_TRACE(sink ? "handed to a sink" : "held");
      HttpRequest request;
      request.url = server.url("/bomb");
      request.total_timeout = 60s;
      request.decode_content = true;
      request.max_body_bytes = 1 * kMiB;
      std::size_t handed = 0;
      bool as_sent = true;
      if (sink) {
        request.body_sink = [&](std::string_view block) {
          handed += block.size();
          as_sent = as_sent && block.find_first_not_of(bomb.byte) == std::string_view::npos;
          return true;
        };
      }
      const bool measured = reset_peak_memory();
      const std::optional<std::size_t> before = peak_memory();
      const auto answer = http_get(request);
      const std::optional<std::size_t> after = peak_memory();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, HttpFailureKind::BodyTooLarge) << answer.error().detail;
      EXPECT_EQ(answer.error().detail, "response body exceeds 1048576 bytes");
      EXPECT_LE(handed, request.max_body_bytes);
      if (sink) {
        EXPECT_GT(handed, request.max_body_bytes / 2) << "decoded up to the cap";
      }
      EXPECT_TRUE(as_sent) << "the decoded bytes are the bomb's";
      if (measured && before && after) {
        EXPECT_LT(*after - std::min(*after, *before), 64 * kMiB)
            << "the peak resident size grew with the decoded body";
      }
    }
  }
}

}  // namespace
}  // namespace korvalen::platform
