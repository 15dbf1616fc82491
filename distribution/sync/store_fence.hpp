// A push's writes of the documents clients read first (the manifest and its
// signature), fenced: each goes to the store only while its key still
// holds what the push read there under its lease, by a conditional PUT
// (If-Match on the ETag read, If-None-Match: * where nothing was).  A push
// that lost its lease while a write of its was under way (a stall, a paused
// machine) finds its condition failed once the next writer has written
// there, and stops without changing what clients read.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/tool_error.hpp"
#include "s3/client.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

class FencedKey {
 public:
  // What the store holds at `relative` under the prefix now: its ETag, or
  // nothing.
  static Result<FencedKey> read(s3::Client& client, const s3::Location& location,
                                std::string_view relative);

  // Writes `body` if the key holds what was read there, or what this
  // writer wrote last; fails with EXIT_BUSY, writing nothing, when it holds
  // anything else.
  Result<void> write(s3::Client& client, std::span<const std::uint8_t> body,
                     const s3::PutOptions& options);

 private:
  FencedKey(std::string bucket, std::string key, std::string url,
            std::optional<std::string> etag)
      : bucket_(std::move(bucket)), key_(std::move(key)), url_(std::move(url)),
        etag_(std::move(etag)) {}

  std::string bucket_;
  std::string key_;
  std::string url_;                  // s3://bucket/key, for errors
  std::optional<std::string> etag_;  // none: the key held nothing
};

}  // namespace mirrowpine_manifest::tool
