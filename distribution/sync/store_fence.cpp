// Conditional writes of a push's manifest and signature.
#include "sync/store_fence.hpp"

#include <fmt/format.h>

#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool {

// Guards one store key with the ETag last seen there. Reading records that ETag, or none for a
// missing key, and each successful conditional write replaces it, so a later write or restore is
// checked against this writer's own latest object. Reading must come first, as it is the only way
// to get a fence.
Result<FencedKey> FencedKey::read(s3::Client& client, const s3::Location& location,
                                  std::string_view relative, std::uint64_t keep_bytes) {
  auto key = location.key(relative);
  if (!key) return std::unexpected(s3::tool_error_of(key.error(), EXIT_USAGE));
  FencedKey fence(location.bucket, *key, fmt::format("s3://{}/{}", location.bucket, *key));
  std::vector<std::uint8_t> bytes;
  // Without bytes to keep, a HEAD is enough. The retry below passes no limit and so takes this
  // path, which ends the recursion after one step.
  auto found = keep_bytes == 0 ? client.head(location.bucket, *key)
                               : client.get(
                                     location.bucket, *key,
                                     [&](std::span<const std::uint8_t> piece) {
                                       bytes.insert(bytes.end(), piece.begin(), piece.end());
                                       return true;
                                     },
                                     keep_bytes);
  // A missing key is no error: the ETag stays empty, so the first write requires that nothing be
  // there.
  if (!found && found.error().kind == s3::ErrorKind::no_such_key) return fence;
  // Bytes too many to keep: the key is fenced by its ETag alone.
  if (!found && keep_bytes != 0 && found.error().kind == s3::ErrorKind::bad_response)
    return read(client, location, relative);
  if (!found) return std::unexpected(s3::tool_error_of(found.error()));
  fence.etag_ = std::move(found->etag);
  // An empty object still sets this, to zero bytes, which put_back() can restore; unset means
  // nothing was kept.
  if (keep_bytes != 0) fence.read_bytes_ = std::move(bytes);
  return fence;
}

Result<void> FencedKey::write(s3::Client& client, std::span<const std::uint8_t> body,
                              const s3::PutOptions& options) {
  auto written = client.put_if_held(bucket_, key_, body, options, etag_);
  // S3 answers 409 ConditionalRequestConflict to a conditional write that
  // met another writer's at the same key.
  if (!written && (written.error().kind == s3::ErrorKind::precondition_failed ||
                   written.error().code == "ConditionalRequestConflict")) {
    overtaken_ = true;
    return fail(EXIT_BUSY,
                fmt::format("{}: the store no longer holds what this push read there under its "
                            "lease: another writer has written since; this push stops and "
                            "writes nothing more",
                            url_));
  }
  if (!written) return std::unexpected(s3::tool_error_of(written.error()));
  // Without the new ETag, a second write would be refused because of this writer's own first one.
  etag_ = std::move(*written);
  wrote_ = true;
  return {};
}

Result<void> FencedKey::put_back(s3::Client& client, const s3::PutOptions& options) {
  if (!wrote_ || !read_bytes_) return {};
  auto written = client.put_if_held(bucket_, key_, *read_bytes_, options, etag_);
  // A failure here keeps the write mark and the ETag, and leaves overtaken() unchanged.
  if (!written) return std::unexpected(s3::tool_error_of(written.error()));
  etag_ = std::move(*written);
  // A repeated call does nothing until another write succeeds.
  wrote_ = false;
  return {};
}

}  // namespace mirrowpine_manifest::tool
