// What a sink does with a declared length by default, and the in-memory sink
// for small documents.
#include "transfer/body_sink.hpp"

namespace mirrowpine_manifest::tool::transfer {

Result<void> BodySink::declared_length(std::uint64_t) { return {}; }

Result<void> MemorySink::restart() {
  bytes_.clear();
  return {};
}

// The length is within the transfer's cap (BodySink::declared_length).
Result<void> MemorySink::declared_length(std::uint64_t length) {
  bytes_.reserve(length);
  return {};
}

Result<void> MemorySink::write(std::span<const std::uint8_t> piece) {
  bytes_.insert(bytes_.end(), piece.begin(), piece.end());
  return {};
}

}  // namespace mirrowpine_manifest::tool::transfer
