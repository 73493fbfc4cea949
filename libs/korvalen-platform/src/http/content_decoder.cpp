/*
 * Undoes the content codings of a body while it arrives in blocks. The list of codings becomes a
 * chain of stages, and each block fed in runs through the chain at once: what one stage decodes
 * goes straight to the next, and the last one's output to the caller's sink. Stages keep their
 * state between blocks, so blocks must come in order. Running out of input is not an error while
 * feeding; whether the body was cut short is a separate question, asked after the last block.
 */
#include "http/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <optional>

namespace korvalen::platform::detail {

// The words users already know from the transport for a body that does not decode.
constexpr std::string_view kUnencoding = "Error while processing content unencoding: ";
// As many codings as anyone sends; more would let a server stack decoders without bound.
constexpr std::size_t kMaxCodings = 5;
// Limits one call of `emit`, not the output of a push: 40,000 bytes inflated from one block go out
// as 16,384, 16,384 and 7,232.
constexpr std::size_t kBlockBytes = 16 * 1024;

// The decoder for one coding. A push ends in one of three ways: true to go on, false when the
// receiver wants no more, or an error text when the data cannot be decoded.
class ContentDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // Decodes `input` into `emit`; false when `emit` refused a block.
  virtual Result<bool, std::string> push(std::string_view input, const DecodedSink& emit) = 0;
  // Whether the stream reached its end.
  virtual bool finished() const = 0;
};

namespace {

std::string unencoding_error(std::string_view coding, std::string_view reason) {
  return std::string(kUnencoding) + std::string(coding) + ": " + std::string(reason);
}

// gzip (members one after another, as gzip itself writes them) or deflate, which servers send
// zlib-wrapped as the standard says or raw as some have always done; its first two bytes tell.
class ZlibStage final : public ContentDecoder::Stage {
 public:
  explicit ZlibStage(bool gzip) : gzip_(gzip) {}
  ~ZlibStage() override {
    // Only a stream that inflateInit2 has set up may be ended; a body too short to tell its format
    // never gets that far.
    if (initialised_) inflateEnd(&stream_);
  }

  Result<bool, std::string> push(std::string_view input, const DecodedSink& emit) override {
    if (ignoring_rest_) return true;
    if (initialised_) return inflate_all(input, emit);
    head_.append(input);
    // A first block of one byte is kept in `head_` until the second arrives. If none does, the
    // stage stays unfinished.
    if (!gzip_ && head_.size() < 2) return true;
    // The window size also selects the format: 16 added asks for a gzip header, the plain value
    // for a zlib one, and a negative value for raw deflate.
    int window_bits = MAX_WBITS + 16;
    if (!gzip_) {
      const auto first = static_cast<unsigned char>(head_[0]);
      const auto second = static_cast<unsigned char>(head_[1]);
      // A zlib header names method 8 in its low four bits and is a multiple of 31 as a big-endian
      // number. 0x78 0x9c passes: 0x789c is 30876, or 31 * 996. A first byte of 0x4b fails on the
      // low bits and is read as raw.
      const bool wrapped = (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
      window_bits = wrapped ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&stream_, window_bits) != Z_OK) {
      return unexpected(unencoding_error(name(), "out of memory"));
    }
    initialised_ = true;
    // `input` is already part of the held bytes, so only these are inflated; passing `input` as
    // well would decode it twice.
    const std::string head = std::move(head_);
    return inflate_all(head, emit);
  }

  bool finished() const override { return finished_; }

 private:
  std::string_view name() const { return gzip_ ? "gzip" : "deflate"; }

  Result<bool, std::string> inflate_all(std::string_view input, const DecodedSink& emit) {
    // zlib takes a non-const pointer but does not write through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<unsigned char, kBlockBytes> out{};
    for (;;) {
      if (finished_) {
        // With no byte left to look at, the choice between another member and ignored data waits
        // for the next push.
        if (stream_.avail_in == 0) return true;
        // Another gzip member; anything else after the end is ignored, as gzip itself does.
        if (!gzip_ || *stream_.next_in != 0x1f) {
          ignoring_rest_ = true;
          return true;
        }
        inflateReset(&stream_);
        // The stage is unfinished again, so a body cut inside its second member does not pass as
        // complete.
        finished_ = false;
      }
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(out.size());
      const int code = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = out.size() - stream_.avail_out;
      // Output is passed on before the result code is examined, so bytes decoded ahead of an error
      // or the stream's end are not lost.
      if (produced > 0 &&
          !emit(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) {
        return false;
      }
      if (code == Z_STREAM_END) {
        finished_ = true;
        continue;
      }
      if (code == Z_BUF_ERROR) return true;  // every byte taken, nothing more to give yet
      if (code != Z_OK) {
        return unexpected(unencoding_error(name(), stream_.msg ? stream_.msg : "invalid data"));
      }
      // A full output block may mean zlib holds more, so the loop runs again even without input.
      // If nothing was held, that pass ends in Z_BUF_ERROR.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

  bool gzip_;
  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
  // Once set, later pushes are dropped while `finished_` stays true, so trailing data does not
  // make the body incomplete.
  bool ignoring_rest_ = false;
  std::string head_;  // bytes held until the format is known
};

// Any number of frames; the stream is at an end only between frames.
class ZstdStage final : public ContentDecoder::Stage {
 public:
  ZstdStage() : stream_(ZSTD_createDStream()), out_(ZSTD_DStreamOutSize()) {}
  ~ZstdStage() override { ZSTD_freeDStream(stream_); }

  Result<bool, std::string> push(std::string_view input, const DecodedSink& emit) override {
    // The constructor has no way to report a failed allocation, so it surfaces at the first push.
    if (stream_ == nullptr) return unexpected(unencoding_error("zstd", "out of memory"));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(hint)) return unexpected(unencoding_error("zstd", ZSTD_getErrorName(hint)));
      if (out.pos > 0 && !emit(std::string_view(out_.data(), out.pos))) return false;
      // Zero means the frame is fully decoded and flushed; any other value is a hint for the next
      // input size, so a body cut inside a frame stays unfinished.
      frame_done_ = hint == 0;
      // Having read all input is not enough: a full output block may leave decoded bytes inside
      // the stream.
      if (in.pos == in.size && out.pos < out.size) return true;
    }
  }

  bool finished() const override { return frame_done_; }

 private:
  ZSTD_DStream* stream_;
  std::vector<char> out_;
  bool frame_done_ = false;
};

// Decodes a single stream: unlike gzip members or zstd frames, nothing can follow its end.
class BrotliStage final : public ContentDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  Result<bool, std::string> push(std::string_view input, const DecodedSink& emit) override {
    if (state_ == nullptr) return unexpected(unencoding_error("br", "out of memory"));
    if (finished_) return true;  // bytes after the end are ignored
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t available_in = input.size();
    std::array<std::uint8_t, kBlockBytes> out{};
    for (;;) {
      std::uint8_t* next_out = out.data();
      std::size_t available_out = out.size();
      const BrotliDecoderResult result = BrotliDecoderDecompressStream(
          state_, &available_in, &next_in, &available_out, &next_out, nullptr);
      const std::size_t produced = out.size() - available_out;
      if (produced > 0 &&
          !emit(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) {
        return false;
      }
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          finished_ = true;
          return true;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return true;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          // Continues the outer loop, which offers an empty output block again.
          continue;
        case BROTLI_DECODER_RESULT_ERROR:
          // Leaves only the switch and reaches the error return below it.
          break;
      }
      return unexpected(unencoding_error(
          "br", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
    }
  }

  bool finished() const override { return finished_; }

 private:
  BrotliDecoderState* state_;
  bool finished_ = false;
};

// Changes only A to Z, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects the name in lower case; null means the coding is not known.
std::unique_ptr<ContentDecoder::Stage> stage_for(std::string_view coding) {
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibStage>(true);
  if (coding == "deflate") return std::make_unique<ZlibStage>(false);
  if (coding == "br") return std::make_unique<BrotliStage>();
  if (coding == "zstd") return std::make_unique<ZstdStage>();
  return nullptr;
}

}  // namespace

ContentDecoder::~ContentDecoder() = default;

// A null pointer in a successful result means there is nothing to decode, as for an empty list or
// "identity".
Result<std::unique_ptr<ContentDecoder>, std::string> ContentDecoder::for_codings(
    std::string_view codings) {
  std::unique_ptr<ContentDecoder> decoder(new ContentDecoder());
  while (!codings.empty()) {
    const std::size_t comma = codings.find(',');
    const std::string_view token = trim_blanks(codings.substr(0, comma));
    codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    std::string coding(token);
    for (char& c : coding) c = ascii_lower(c);
    if (coding.empty() || coding == "identity") continue;
    // Blank entries and "identity" were skipped above and do not count; the sixth real coding is
    // refused.
    if (decoder->stages_.size() == kMaxCodings) {
      return unexpected(std::string(kUnencoding) + "more than " + std::to_string(kMaxCodings) +
                        " content codings");
    }
    auto stage = stage_for(coding);
    if (!stage) {
      return unexpected("Unrecognized content encoding type \"" + std::string(token) +
                        "\"; understood: deflate, gzip, br, zstd");
    }
    // Codings are listed in the order they were applied: the last one comes off first.
    decoder->stages_.insert(decoder->stages_.begin(), std::move(stage));
    // The names keep the order of the list while the stages run in reverse: "gzip, br" is
    // remembered as such, but br is undone first.
    if (!decoder->codings_.empty()) decoder->codings_ += ", ";
    decoder->codings_ += coding;
  }
  if (decoder->stages_.empty()) return std::unique_ptr<ContentDecoder>();
  return decoder;
}

Result<bool, std::string> ContentDecoder::feed(std::string_view block, const DecodedSink& sink) {
  // Each stage hands its output to the next; the last one to the caller's sink.
  std::optional<std::string> later_error;
  // A std::function, because the lambda has to call itself for the next stage; `index` equal to
  // the number of stages means the bytes are fully decoded.
  std::function<bool(std::size_t, std::string_view)> run = [&](std::size_t index,
                                                               std::string_view bytes) -> bool {
    if (index == stages_.size()) return sink(bytes);
    auto pushed = stages_[index]->push(
        bytes, [&run, index](std::string_view out) { return run(index + 1, out); });
    if (!pushed) {
      // A stage's `emit` can only answer true or false, so a later stage's error is kept here
      // while false unwinds the earlier ones. The check after the run tells it from a sink that
      // refused.
      later_error = std::move(pushed).error();
      return false;
    }
    return *pushed;
  };
  const bool taken = run(0, block);
  if (later_error) return unexpected(std::move(*later_error));
  return taken;
}

bool ContentDecoder::complete() const {
  // Every stage must have ended: the outer coding can be whole while the data inside it is cut
  // short.
  for (const auto& stage : stages_) {
    if (!stage->finished()) return false;
  }
  return true;
}

}  // namespace korvalen::platform::detail
