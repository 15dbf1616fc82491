// Percent-encoding and sorting for canonical S3 request URLs.
#include "s3/request_url.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool::s3 {

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string canonical_query(const QueryParameters& parameters) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  }
  std::ranges::sort(encoded);
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string request_url(const StoreConfig& config, std::string_view bucket, std::string_view key,
                        const QueryParameters& parameters) {
  std::string url;
  if (config.addressing == Addressing::virtual_host && !bucket.empty() &&
      bucket.find('.') == std::string_view::npos) {
    const std::size_t host = config.endpoint.find("://") + 3;
    url.append(config.endpoint, 0, host);
    url.append(bucket);
    url += '.';
    url.append(config.endpoint, host);
    url += '/';
  } else {
    url = config.endpoint + "/";
    if (!bucket.empty()) {
      url += bucket;
      if (!key.empty()) url += '/';
    }
  }
  url += uri_encode(key, true);
  if (!parameters.empty()) {
    url += '?';
    url += canonical_query(parameters);
  }
  return url;
}

}  // namespace mirrowpine_manifest::tool::s3
