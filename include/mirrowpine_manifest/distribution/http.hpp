// What every HTTP request of an operation carries, beside what the library
// sets itself: the User-Agent, extra header lines and the trust anchors for
// https:// origins.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirrowpine_manifest::distribution {

struct HttpOptions {
  // The User-Agent header; empty: "mirrowpine-manifest".
  std::string user_agent{};
  // Further header lines, "Name: value" each, sent with every request (an
  // API key of a CDN, say).  A line without a name, with a control
  // character, or naming a header the library sets itself (Host, Range,
  // Cache-Control, Pragma, User-Agent, Connection, Content-Length,
  // Transfer-Encoding) is refused as invalid_argument.
  std::vector<std::string> headers{};
  // A PEM file of the certificates that https:// origins must chain to;
  // empty: the system's.
  std::filesystem::path ca_bundle{};
};

}  // namespace mirrowpine_manifest::distribution
