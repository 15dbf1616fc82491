// Streaming a fetched document into its consumer.
#include "places/pieces_sink.hpp"

#include <fmt/format.h>

#include <utility>

namespace mirrowpine_manifest::tool {

Result<void> PiecesSink::consumer(Result<void> result) {
  if (result) return result;
  refusal_ = result.error();
  return fail(EXIT_WRITE_FAILED, result.error().message);
}

Result<void> PiecesSink::restart() {
  length_.reset();
  body_ = {};
  held_ = 0;
  return {};
}

Result<void> PiecesSink::declared_length(std::uint64_t length) {
  if (held_ == 0) {
    body_ = {};
    length_ = length;
    return consumer(into_.begin(length));
  }
  if (length_ && *length_ != length) {
    return fail(EXIT_BAD_INPUT, fmt::format("the origin declares {} bytes in all, where an "
                                            "earlier answer declared {}",
                                            length, *length_));
  }
  return {};
}

Result<void> PiecesSink::write(std::span<const std::uint8_t> piece) {
  if (!length_) {
    body_.insert(body_.end(), piece.begin(), piece.end());
    held_ += piece.size();
    return {};
  }
  if (piece.size() > *length_ - held_) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("the body is longer than the {} bytes declared", *length_));
  }
  held_ += piece.size();
  return consumer(into_.piece(piece));
}

Result<void> PiecesSink::finish() {
  if (length_ && held_ != *length_) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{} bytes, but {} were declared", held_, *length_));
  }
  if (!length_) {
    // No length came: the body is whole now, and goes over as one piece.
    const std::vector<std::uint8_t> body = std::exchange(body_, {});
    if (auto begun = consumer(into_.begin(body.size())); !begun) return begun;
    if (auto taken = consumer(into_.piece(body)); !taken) return taken;
  }
  // Bytes that fail the check of the whole are a bad copy: fetched again.
  return into_.end ? into_.end() : Result<void>();
}

}  // namespace mirrowpine_manifest::tool
