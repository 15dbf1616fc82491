// Checking relative URLs before they are joined to a distribution folder.
#include "base/safe_url.hpp"

#include <fmt/format.h>

namespace mirrowpine_manifest::tool {

namespace {

std::string segment_refusal(std::string_view segment) {
  if (segment.empty()) return "it has an empty path segment";
  if (segment == "..") return "it has a \"..\" segment";
  if (segment == ".") return "it has a \".\" segment";
  return {};
}

}  // namespace

std::string url_refusal(std::string_view url) {
  if (url.empty()) return "it is empty";
  if (url.find('\0') != std::string_view::npos) return "it contains a NUL character";
  if (url.find('\\') != std::string_view::npos) return "it contains a backslash";
  if (url.front() == '/') return "it is an absolute path";
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = url.find('/', start);
    const std::string_view segment =
        url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (std::string reason = segment_refusal(segment); !reason.empty()) return reason;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<void> check_url(std::string_view url, std::string_view document) {
  if (std::string reason = url_refusal(url); !reason.empty()) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: refused URL {}: {}", document, url, reason));
  }
  return {};
}

std::string parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

}  // namespace mirrowpine_manifest::tool
