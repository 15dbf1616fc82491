// A push's writes of the documents clients read first (the manifest and its
// signature), fenced: each goes to the store only while its key still
// holds what the push read there under its lease, by a conditional PUT
// (If-Match on the ETag read, If-None-Match: * where nothing was).  A push
// that lost its lease while a write of its was under way (a stall, a paused
// machine) finds its condition failed once the next writer has written
// there, and stops without changing what clients read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "s3/client.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

class FencedKey {
 public:
  // What the store holds at `relative` under the prefix now: its ETag, or
  // nothing.  With `keep_bytes`, its bytes too (at most that many), for
  // put_back().
  static Result<FencedKey> read(s3::Client& client, const s3::Location& location,
                                std::string_view relative, std::uint64_t keep_bytes = 0);

  // Writes `body` if the key holds what was read there, or what this
  // writer wrote last; fails with EXIT_BUSY, writing nothing, when it holds
  // anything else.
  Result<void> write(s3::Client& client, std::span<const std::uint8_t> body,
                     const s3::PutOptions& options);
  // Whether the key holds anything, as this writer last read or wrote it;
  // its bytes as read, when they were kept.
  bool held_something() const { return etag_.has_value(); }
  const std::optional<std::vector<std::uint8_t>>& read_bytes() const { return read_bytes_; }
  // Whether a write found the key holding what another writer put there.
  bool overtaken() const { return overtaken_; }
  // Puts back the bytes read, over what this writer wrote, if the key
  // still holds that; does nothing unless this writer wrote there and the
  // key held bytes it kept.  For a signature written before a manifest
  // whose own write was overtaken: the manifest another writer placed
  // keeps the signature that was beside it.
  Result<void> put_back(s3::Client& client, const s3::PutOptions& options);

 private:
  FencedKey(std::string bucket, std::string key, std::string url) : bucket_(std::move(bucket)),
        key_(std::move(key)), url_(std::move(url)) {}

  std::string bucket_;
  std::string key_;
  std::string url_;                  // s3://bucket/key, for errors
  std::optional<std::string> etag_;  // none: the key held nothing
  std::optional<std::vector<std::uint8_t>> read_bytes_;  // with keep_bytes, when it held some
  bool wrote_ = false;
  bool overtaken_ = false;
};

}  // namespace mirrowpine_manifest::tool
