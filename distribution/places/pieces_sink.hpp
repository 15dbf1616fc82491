// A body sink that hands a document to a DocumentPieces as it arrives, so an
// HTTP origin's catalog is decoded (and staged) while it streams in, never
// held whole beside its decoded entries.
//
// DocumentPieces wants the length first.  A response that declares it
// (Content-Length) begins the pieces at once; one that does not is held, up
// to the transfer's cap, and handed over whole when it ends (origins serving
// static files declare lengths; this keeps the decoder's true-length rule).
// A body that resumes (a Range request after a cut) goes on where the pieces
// stopped and must declare the same length in all; a body that starts over
// (the origin ignored the range, or the body came out wrong and is fetched
// again past caches) calls `begin` again, which tells the consumer to drop
// what it took so far.
//
// A refusal of the consumer's own (a length a signature does not pin, a
// failed write) ends the fetch at once, without a retry: it judged the
// document, which another attempt would not change.  refusal() returns it as
// the consumer gave it.  The check of the whole body (`end`, a pinned
// digest) is the exception: bytes that fail it came out wrong on the way,
// and are fetched again past caches as a wrong object is.
#pragma once

#include "transfer/body_sink.hpp"
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

class PiecesSink final : public transfer::BodySink {
 public:
  // `into` must outlive the sink.
  explicit PiecesSink(const DocumentPieces& into) : into_(into) {}

  Result<void> restart() override;
  Result<void> declared_length(std::uint64_t length) override;
  Result<void> write(std::span<const std::uint8_t> piece) override;
  std::uint64_t bytes_held() const override { return held_; }
  Result<void> finish() override;

  // The consumer's refusal that ended the fetch, if one did.
  const std::optional<ToolError>& refusal() const { return refusal_; }

 private:
  // Passes the consumer's success through; keeps its refusal and ends the
  // fetch with a local failure, which is never retried.
  Result<void> consumer(Result<void> result);

  const DocumentPieces& into_;
  std::optional<std::uint64_t> length_;  // declared, and the pieces begun
  std::vector<std::uint8_t> body_;       // the body while no length was declared
  std::uint64_t held_ = 0;
  std::optional<ToolError> refusal_;
};

}  // namespace mirrowpine_manifest::tool
