// Conditional writes of a push's manifest and signature.
#include "sync/store_fence.hpp"

#include <fmt/format.h>

#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool {

Result<FencedKey> FencedKey::read(s3::Client& client, const s3::Location& location,
                                  std::string_view relative) {
  auto key = location.key(relative);
  if (!key) return std::unexpected(s3::tool_error_of(key.error(), EXIT_USAGE));
  std::string url = fmt::format("s3://{}/{}", location.bucket, *key);
  auto head = client.head(location.bucket, *key);
  if (!head && head.error().kind == s3::ErrorKind::no_such_key)
    return FencedKey(location.bucket, std::move(*key), std::move(url), std::nullopt);
  if (!head) return std::unexpected(s3::tool_error_of(head.error()));
  return FencedKey(location.bucket, std::move(*key), std::move(url), std::move(head->etag));
}

Result<void> FencedKey::write(s3::Client& client, std::span<const std::uint8_t> body,
                              const s3::PutOptions& options) {
  auto written = client.put_if_held(bucket_, key_, body, options, etag_);
  if (!written && written.error().kind == s3::ErrorKind::precondition_failed) {
    return fail(EXIT_BUSY,
                fmt::format("{}: the store no longer holds what this push read there under its "
                            "lease: another writer has written since; this push stops and "
                            "writes nothing more",
                            url_));
  }
  if (!written) return std::unexpected(s3::tool_error_of(written.error()));
  etag_ = std::move(*written);
  return {};
}

}  // namespace mirrowpine_manifest::tool
