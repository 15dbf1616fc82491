// Checking s3:// URLs, bucket names and keys.
#include "s3/s3_location.hpp"

#include <algorithm>

#include "base/safe_url.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool looks_like_ipv4(std::string_view name) {
  int dots = 0;
  for (const char c : name) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Why `path` (a prefix without its trailing '/', or a relative path) is
// refused, or "".
std::string path_refusal(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "it holds a control character";
    if (c == '?' || c == '#') return "it holds '?' or '#'";
  }
  return url_refusal(path);
}

}  // namespace

bool is_s3_url(std::string_view text) { return text.starts_with("s3://"); }

std::string bucket_refusal(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return "a bucket name has 3 to 63 characters";
  if (!std::ranges::all_of(bucket,
                           [](char c) { return is_lower_or_digit(c) || c == '-' || c == '.'; })) {
    return "a bucket name holds only lowercase letters, digits, '-' and '.'";
  }
  if (!is_lower_or_digit(bucket.front()) || !is_lower_or_digit(bucket.back())) {
    return "a bucket name starts and ends with a letter or digit";
  }
  if (bucket.find("..") != std::string_view::npos || bucket.find(".-") != std::string_view::npos ||
      bucket.find("-.") != std::string_view::npos) {
    return "a bucket name has no empty label";
  }
  if (looks_like_ipv4(bucket)) return "a bucket name is not an IP address";
  if (bucket.starts_with("xn--")) return "a bucket name does not start with \"xn--\"";
  return {};
}

Result<Location> parse_location(std::string_view url) {
  const std::string shown(url);
  if (!is_s3_url(url)) return fail(ErrorKind::bad_location, "not an s3:// URL: " + shown);
  std::string_view rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  const std::string_view bucket = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (const std::string why = bucket_refusal(bucket); !why.empty()) {
    return fail(ErrorKind::bad_location, "bad bucket name in " + shown + ": " + why);
  }
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!prefix.empty()) {
    if (const std::string why = path_refusal(prefix); !why.empty()) {
      return fail(ErrorKind::bad_location, "bad prefix in " + shown + ": " + why);
    }
  }
  Location location{std::string(bucket), std::string(prefix)};
  if (!prefix.empty()) location.prefix += '/';
  if (location.prefix.size() >= MAX_KEY_BYTES) {
    return fail(ErrorKind::bad_location, "prefix too long in " + shown);
  }
  return location;
}

Result<std::string> Location::key(std::string_view relative) const {
  if (const std::string why = path_refusal(relative); !why.empty()) {
    return fail(ErrorKind::bad_location, "bad key \"" + std::string(relative) + "\": " + why,
                bucket);
  }
  std::string result = prefix + std::string(relative);
  if (result.size() > MAX_KEY_BYTES) {
    return fail(ErrorKind::bad_location, "key longer than 1024 bytes", bucket);
  }
  return result;
}

std::string listed_key_refusal(std::string_view key, std::string_view prefix) {
  if (key.size() > MAX_KEY_BYTES) return "it is longer than 1024 bytes";
  if (!key.starts_with(prefix)) return "it is outside the prefix asked for";
  return path_refusal(key.substr(prefix.size()));
}

std::string Location::url() const { return "s3://" + bucket + "/" + prefix; }

}  // namespace mirrowpine_manifest::tool::s3
