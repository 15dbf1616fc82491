// s3://BUCKET/PREFIX locations: parsing and checking them, and building the
// keys of a distribution's files under the prefix.
//
// The bucket must be a DNS-compatible bucket name (3-63 characters of
// lowercase letters, digits, '-' and '.', starting and ending with a letter
// or digit, no "..", not shaped like an IPv4 address).  The prefix is empty
// or a plain relative path: no empty, "." or ".." segment, no control
// character, backslash, '?' or '#'.  Nothing is percent-decoded.  A prefix
// is kept with a trailing '/', so keys are the prefix and a relative path.
#pragma once

#include <string>
#include <string_view>

#include "s3/s3_error.hpp"

namespace mirrowpine_manifest::tool::s3 {

// Longest key S3 accepts, in bytes.
inline constexpr std::size_t MAX_KEY_BYTES = 1024;

struct Location {
  std::string bucket;
  std::string prefix;  // "" or "a/b/"

  // The key of `relative` (a plain relative path) under the prefix.
  Result<std::string> key(std::string_view relative) const;
  std::string url() const;  // "s3://bucket/prefix"
};

// True for `s3://...` text, whether or not it is valid.
bool is_s3_url(std::string_view text);

Result<Location> parse_location(std::string_view url);

// Why `bucket` is not an acceptable bucket name, or "" when it is.
std::string bucket_refusal(std::string_view bucket);

// Why `key`, as a listing of a distribution's `prefix` gave it, is refused,
// or "": it starts with the prefix asked for and goes on with a plain
// relative path, as Location::key builds them, at most MAX_KEY_BYTES long.
std::string listed_key_refusal(std::string_view key, std::string_view prefix);

}  // namespace mirrowpine_manifest::tool::s3
