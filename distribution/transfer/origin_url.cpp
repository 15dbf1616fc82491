// Parsing origin URLs and joining relative URLs to them, with libcurl's URL
// parser doing the parsing.
#include "transfer/origin_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "base/safe_url.hpp"

namespace mirrowpine_manifest::tool::transfer {

namespace {

// Turns an origin's text into normalised parts and builds request URLs from them. Parsing reduces
// a URL to lowercase scheme and host plus a numeric port, and redirect checks reduce their URL the
// same way, so the two compare field by field. Joining a relative URL is plain concatenation after
// a check and percent-encoding, which works because the stored text ends in a slash. Each libcurl
// handle lives only within the call that made it.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  // libcurl allocated the text and leaves its release to the caller, so it goes back once the
  // string holds a copy.
  curl_free(text);
  return value;
}

UrlHandle parse_absolute(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return nullptr;
  const std::string copy(text);
  // c_str() ends at the first NUL for libcurl, so without this test it would judge a shorter text
  // than the caller passed.
  if (copy.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// Scheme, host and port of a parsed URL, ready for comparison.
struct Authority {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Authority&) const = default;
};

std::optional<Authority> authority_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  // A URL without a port yields its scheme's default, 443 for https, so it compares equal to one
  // that spells the port out.
  auto port_text = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port_text) return std::nullopt;
  if (url_part(url, CURLUPART_USER) || url_part(url, CURLUPART_PASSWORD)) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = port_text->data() + port_text->size();
  // A number over 65535 leaves port at 0 although all its digits are consumed, so the zero test
  // refuses it too.
  if (std::from_chars(port_text->data(), end, port).ptr != end || port == 0) return std::nullopt;
  return Authority{lowercase(*scheme), lowercase(*host), port};
}

// The bytes a path may carry unencoded: unreserved, sub-delims, ':', '@', '/'.
bool is_path_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos;
}

// '%' is not a path character, so existing escapes are encoded again: "a b%20?" becomes
// "a%20b%2520%3F".
std::string percent_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // The unsigned value keeps bytes above 0x7F at two hex digits, such as 0xC3 giving %C3.
    const auto byte = static_cast<unsigned char>(c);
    if (is_path_char(byte)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

Result<OriginUrl> OriginUrl::parse(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return fail(EXIT_USAGE, fmt::format("origin {}: {}", text, reason));
  };
  UrlHandle url = parse_absolute(text);
  if (!url) return refuse("not a well-formed URL");
  const std::optional<Authority> authority = authority_of(url.get());
  if (!authority) return refuse("not a well-formed URL, or it names a user");
  if (authority->scheme != "http" && authority->scheme != "https") {
    return refuse("only http:// and https:// origins are supported");
  }
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    return refuse("an origin has no query or fragment");
  }
  OriginUrl origin;
  origin.scheme_ = authority->scheme;
  origin.host_ = authority->host;
  origin.port_ = authority->port;
  const std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
  const bool leading = path.starts_with('/');
  const bool trailing = path.ends_with('/');
  // Path "/pkg" becomes "/pkg/", while "" and "/" both become "/"; resolve depends on the closing
  // slash.
  origin.base_path_ = fmt::format("{}{}{}", leading ? "" : "/", path,
                                  trailing || path.size() <= 1 ? "" : "/");
  origin.text_ = fmt::format("{}://{}:{}{}", origin.scheme_, origin.host_, origin.port_,
                             origin.base_path_);
  return origin;
}

Result<std::string> OriginUrl::resolve(std::string_view relative_url) const {
  // An empty reason means accepted. The check sees the text as given, before encoding changes any
  // byte.
  if (std::string reason = url_refusal(relative_url); !reason.empty()) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("refused URL {}: {}", relative_url, reason));
  }
  return text_ + percent_encode_path(relative_url);
}

bool OriginUrl::same_origin(std::string_view absolute_url) const {
  UrlHandle url = parse_absolute(absolute_url);
  if (!url) return false;
  const std::optional<Authority> authority = authority_of(url.get());
  return authority && *authority == Authority{scheme_, host_, port_};
}

std::string resolve_location(std::string_view request_url, std::string_view location) {
  UrlHandle url = parse_absolute(request_url);
  const std::string relative(location);
  if (!url || relative.empty() || relative.find('\0') != std::string::npos) return {};
  // Setting a URL on a handle that already holds one resolves it against the old: with path /a/b
  // in the request, "c" gives /a/c. The result may lie on another host; same_origin is the test
  // for that.
  if (curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) return {};
  return url_part(url.get(), CURLUPART_URL).value_or("");
}

}  // namespace mirrowpine_manifest::tool::transfer
