// Where a fetched body goes while it streams in.
//
// The fetcher never holds a body: it hands each piece to a sink, which
// writes it out (to a temporary file, a bounded buffer) and checks it.
// A sink's errors carry an exit code: EXIT_WRITE_FAILED means a local
// failure (the disk), which ends the fetch at once; any other code means the
// body itself is wrong (size, digest, framing): a bad copy on the way, which
// the fetcher fetches again from byte 0, past caches, until its retries run
// out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool::transfer {

class BodySink {
 public:
  virtual ~BodySink() = default;

  // The body starts over from byte 0: drop what is held, reset any check.
  virtual Result<void> restart() = 0;
  // The origin declares the whole body `length` bytes long, bytes_held() of
  // them already held (a resumed body).  Told as an attempt's body begins,
  // after restart() when it starts over, and only when the response gives a
  // length within the transfer's limit.  A sink that streams the body on may
  // need the length first; others ignore it.
  virtual Result<void> declared_length(std::uint64_t length);
  // Appends the next piece of the body.
  virtual Result<void> write(std::span<const std::uint8_t> piece) = 0;
  // Bytes of the body already held: a fetch asks the origin for the rest.
  virtual std::uint64_t bytes_held() const = 0;
  // The body is complete: check it (size, digest) and keep it.  The fetch
  // may call it on another thread than the one that wrote the body, and
  // touches the sink no more until it returns.
  virtual Result<void> finish() = 0;
};

// A sink that holds the body in memory, for small documents; the fetch
// bounds it by the transfer's max_bytes.  A declared length sizes the
// buffer once, so a large document is not copied as it grows.
class MemorySink final : public BodySink {
 public:
  Result<void> restart() override;
  Result<void> declared_length(std::uint64_t length) override;
  Result<void> write(std::span<const std::uint8_t> piece) override;
  std::uint64_t bytes_held() const override { return bytes_.size(); }
  Result<void> finish() override { return {}; }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace mirrowpine_manifest::tool::transfer
