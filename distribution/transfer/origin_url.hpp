// The base URL of an HTTP origin and the URLs the fetcher builds from it.
//
// An origin is an http:// or https:// URL without user, password, query or
// fragment.  Relative URLs from documents are joined under its base path,
// with every byte outside the URL path character set percent-encoded, so a
// request line is always well formed and a document cannot add a query, a
// fragment or another authority.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool::transfer {

class OriginUrl {
 public:
  // Parses `text`; an error (exit 2) says why it is refused.
  static Result<OriginUrl> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // "http" or "https"
  const std::string& host() const { return host_; }      // lowercase
  std::uint16_t port() const { return port_; }           // default port filled in
  const std::string& base_path() const { return base_path_; }  // starts and ends with '/'
  const std::string& text() const { return text_; }      // scheme://host:port/base/

  // The absolute URL of `relative_url` under the base path, when the tool's
  // relative-URL rules accept it; else an error naming the URL and the reason.
  Result<std::string> resolve(std::string_view relative_url) const;

  // True when `absolute_url` is a well-formed URL with this origin's scheme,
  // host and port (the only places a redirect may lead).
  bool same_origin(std::string_view absolute_url) const;

 private:
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string base_path_;
  std::string text_;
};

// `location` (a Location header: absolute, scheme-relative or relative)
// resolved against `request_url`, or an empty string when it is malformed.
std::string resolve_location(std::string_view request_url, std::string_view location);

}  // namespace mirrowpine_manifest::tool::transfer
