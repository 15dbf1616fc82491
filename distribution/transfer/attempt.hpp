// One attempt at one transfer: what the response said so far and what the
// body callbacks did with it.  Free of libcurl types; fetch_run.cpp wires it
// to an easy handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "transfer/fetcher.hpp"
#include "transfer/rate_gate.hpp"
#include "transfer/response_headers.hpp"

namespace mirrowpine_manifest::tool::transfer {

// Why an attempt's response was refused.
struct Refusal {
  ToolError error;
  // No retry helps: the sink failed locally, a document ran past its cap,
  // the head ran past MAX_HEAD_BYTES.
  bool final = false;
};

// A sink's error for the body fetched from `url`: final when its exit code
// is EXIT_WRITE_FAILED (a local failure), else a fault of the body, named
// with the URL.
Refusal sink_refusal(const ToolError& error, std::string_view url);

struct Attempt {
  const Transfer* transfer = nullptr;
  std::string url;                 // the URL requested (after redirects)
  std::uint64_t range_start = 0;   // bytes asked to skip; 0 for the whole body
  ResponseHeaders headers;
  bool body_begun = false;
  bool discarding = false;         // an error response's body, thrown away
  std::uint64_t discarded = 0;
  std::uint64_t received = 0;      // body bytes handed to the sink
  std::uint64_t head_bytes = 0;    // header bytes of every response so far
  std::optional<Refusal> refusal;
  std::int64_t* progress_bytes = nullptr;  // running total shown as progress
  RateGate* gate = nullptr;        // the fetch's rate limit and pause
  bool held_back = false;          // the gate paused the transfer; the fetch resumes it
  std::chrono::steady_clock::time_point last_activity;  // start, or the last byte in

  // Takes one header line; false stops the transfer (see `refusal`) once
  // the head runs past MAX_HEAD_BYTES.
  bool take_header(std::string_view line);

  // Takes the next body piece; false stops the transfer (see `refusal`).
  bool take(std::span<const std::uint8_t> piece);
  // Decides, once the head is complete, whether the body goes to the sink,
  // continuing a range or starting over.  Called before the first piece, or
  // at the end for an empty body.  The fetch finishes the sink afterwards.
  bool begin_body();

 private:
  bool refuse(std::string cause, bool final = false);
  bool sink_refused(const ToolError& error);
};

}  // namespace mirrowpine_manifest::tool::transfer
