// Deciding what to do with a response body and streaming it to the sink.
#include "transfer/attempt.hpp"

#include <fmt/format.h>

namespace mirrowpine_manifest::tool::transfer {

namespace {

// How a refusal names the most a body may hold: an object's size is
// expected, a document's cap allowed.
std::string_view limit_word(const Transfer& transfer) {
  return transfer.size_known ? "expected" : "allowed";
}

// An error response's body is read and dropped up to this size, so the
// connection can be reused; beyond it the connection is closed.
constexpr std::uint64_t kLongestDiscardedBody = 64 * 1024;

}  // namespace

Refusal sink_refusal(const ToolError& error, std::string_view url) {
  if (error.exit_code == EXIT_WRITE_FAILED) return Refusal{error, true};
  return Refusal{ToolError{EXIT_BAD_INPUT, fmt::format("{}: {}", url, error.message)}, false};
}

bool Attempt::refuse(std::string cause, bool final) {
  refusal = Refusal{ToolError{EXIT_BAD_INPUT, fmt::format("{}: {}", url, cause)}, final};
  return false;
}

bool Attempt::sink_refused(const ToolError& error) {
  refusal = sink_refusal(error, url);
  return false;
}

bool Attempt::begin_body() {
  if (body_begun) return !refusal;
  body_begun = true;
  const long status = headers.status;
  if (status < 200 || status > 299) {
    discarding = true;
    return true;
  }
  BodySink& sink = *transfer->sink;
  if (range_start > 0 && status == 200) {
    *progress_bytes -= static_cast<std::int64_t>(sink.bytes_held());
    if (auto restarted = sink.restart(); !restarted) return sink_refused(restarted.error());
  } else if (range_start > 0 || status == 206) {
    if (status != 206 || headers.range_start != range_start) {
      return refuse(fmt::format("the answer to a request for bytes {}- starts elsewhere "
                                "(HTTP {})",
                                range_start, status));
    }
    // The rest of another body (the object changed at the origin, or a
    // cache holds another version) would complete this one wrongly.
    if (transfer->size_known && headers.range_total != transfer->max_bytes) {
      const std::string total = headers.range_total
                                    ? fmt::format("{} bytes", *headers.range_total)
                                    : std::string("an unknown length");
      return refuse(fmt::format("the answer to a request for bytes {}- is part of a body of "
                                "{}, not of {} bytes",
                                range_start, total, transfer->max_bytes));
    }
  }
  const std::uint64_t held = sink.bytes_held();
  if (headers.content_length && *headers.content_length > transfer->max_bytes - held) {
    return refuse(fmt::format("the origin declares {} more bytes, more than the {} {}",
                              *headers.content_length, transfer->max_bytes - held,
                              limit_word(*transfer)),
                  !transfer->size_known);
  }
  if (headers.content_length) {
    if (auto told = sink.declared_length(held + *headers.content_length); !told)
      return sink_refused(told.error());
  }
  return true;
}

bool Attempt::take_header(std::string_view line) {
  last_activity = std::chrono::steady_clock::now();
  head_bytes += line.size();
  if (head_bytes > MAX_HEAD_BYTES) {
    return refuse(fmt::format("the response head is longer than {} bytes", MAX_HEAD_BYTES),
                  true);
  }
  headers.add_line(line);
  return true;
}

bool Attempt::take(std::span<const std::uint8_t> piece) {
  last_activity = std::chrono::steady_clock::now();
  if (!begin_body()) return false;
  if (discarding) {
    discarded += piece.size();
    return discarded <= kLongestDiscardedBody;
  }
  BodySink& sink = *transfer->sink;
  if (piece.size() > transfer->max_bytes - sink.bytes_held()) {
    return refuse(fmt::format("the body is longer than the {} bytes {}", transfer->max_bytes,
                              limit_word(*transfer)),
                  !transfer->size_known);
  }
  if (auto written = sink.write(piece); !written) return sink_refused(written.error());
  received += piece.size();
  *progress_bytes += static_cast<std::int64_t>(piece.size());
  return true;
}

}  // namespace mirrowpine_manifest::tool::transfer
