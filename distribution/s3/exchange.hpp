// One signed S3 request and its answer, on a libcurl easy handle that is
// kept between requests so its connection stays open.  Signing is
// libcurl's (CURLOPT_AWS_SIGV4); the payload's SHA-256 goes into
// x-amz-content-sha256 from here, and the URL is already canonical
// (request_url.hpp).  Transient failures (no answer, 5xx, 429, SlowDown) are
// tried again with backoff, honouring Retry-After, as long as no body byte
// went to the caller's sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "s3/request_url.hpp"
#include "s3/s3_error.hpp"
#include "s3/store_config.hpp"

namespace mirrowpine_manifest::tool::s3 {

struct ExchangeSettings {
  int max_retries = 4;
  std::chrono::milliseconds backoff_base{200};
  std::chrono::milliseconds backoff_cap{20'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest one attempt may take, connection and body included, as an
  // HTTP fetch's attempt; a longer one is tried again like a dropped one.
  std::chrono::milliseconds attempt_timeout{600'000};
  // An answer slower than `min_rate` bytes a second for this long is given up.
  std::chrono::seconds stall_window{30};
  long min_rate = 1024;
  std::string ca_file;  // PEM trust anchors; empty: the system's
  // Once a stop is requested, a failed attempt is not tried again and a
  // wait before a retry ends; an attempt under way still runs to its end,
  // so that what a stop sends (an abort, a lease's removal) goes out.
  std::stop_token stop{};
};

// What a request sends.  The body is either in memory or a range of an open
// file; both can be sent again on a retry.
struct Request {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  QueryParameters query;
  std::vector<std::string> headers;  // extra "Name: value" lines
  std::span<const std::uint8_t> body;
  int body_fd = -1;                  // with body_fd: the file range below
  std::uint64_t body_offset = 0;
  std::uint64_t body_length = 0;
  std::string payload_sha256;        // hex; empty: the empty body's
  // Where a successful answer's body goes; false from it stops the transfer
  // (a local failure).  Without a sink the body is kept in Response::body.
  std::function<bool(std::span<const std::uint8_t>)> sink;
  std::uint64_t max_body_bytes = 1 << 20;  // a longer answer is refused
};

inline Request make_request(std::string method, std::string bucket, std::string key = {},
                            QueryParameters query = {}) {
  Request request;
  request.method = std::move(method);
  request.bucket = std::move(bucket);
  request.key = std::move(key);
  request.query = std::move(query);
  return request;
}

struct Response {
  long status = 0;
  std::string body;  // an error's body, or a successful one without a sink
  std::map<std::string, std::string> headers;  // lowercase names; the last of each
  std::uint64_t body_bytes = 0;
};

class Exchange {
 public:
  Exchange(StoreConfig config, ExchangeSettings settings);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const StoreConfig& config() const { return config_; }
  const ExchangeSettings& settings() const { return settings_; }

  // The answer when its status is 2xx (or one of `accepted`), else the
  // store's error as a value.
  Result<Response> perform(const Request& request, std::span<const long> accepted = {});

 private:
  struct Handle;
  StoreConfig config_;
  ExchangeSettings settings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace mirrowpine_manifest::tool::s3
