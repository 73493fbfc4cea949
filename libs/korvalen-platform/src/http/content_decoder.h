#pragma once

// Undoes the Content-Encoding of a response body as it arrives, block by block: gzip (x-gzip),
// deflate (zlib-wrapped or raw), br and zstd, in any chain of up to five. Each coding's stream
// must reach its own end: a body cut short on a boundary its framing agrees with (a matching
// Content-Length, a chunked body ended properly) still ends before the compressed data does,
// and complete() says so; the decoded bytes so far would otherwise pass for the whole body.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::platform::detail {

// Receives decoded bytes; false stops the decoding (the caller keeps its own reason).
using DecodedSink = std::function<bool(std::string_view block)>;

class ContentDecoder {
 public:
  class Stage;

  // The decoder for a Content-Encoding value (all of the response's Content-Encoding lines,
  // joined by commas); none when it names only identity or nothing. An unknown coding or a
  // chain longer than five fails with the text to report.
  static Result<std::unique_ptr<ContentDecoder>, std::string> for_codings(std::string_view codings);

  ~ContentDecoder();

  // Decodes the next block of the body into `sink`. False when the sink refused a block; the
  // error text when the data is not what its coding says.
  Result<bool, std::string> feed(std::string_view block, const DecodedSink& sink);

  // Whether every coding's stream has reached its end.
  bool complete() const;

  // The codings in the order the header names them, for messages: "gzip", "gzip, br".
  const std::string& codings() const { return codings_; }

 private:
  ContentDecoder() = default;

  std::string codings_;
  std::vector<std::unique_ptr<Stage>> stages_;  // in decoding order: the last coding applied first
};

}  // namespace korvalen::platform::detail
