// Checking extra header lines before they go into requests.
#include "transfer/request_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/text.hpp"

namespace mirrowpine_manifest::tool::transfer {

namespace {

// The headers the fetcher sets itself, or that frame the message.
constexpr std::array<std::string_view, 8> kOwnHeaders = {
    "host",       "range",          "cache-control",    "pragma",
    "user-agent", "content-length", "transfer-encoding", "connection"};

// A header name's characters (RFC 9110 token).
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, spaces and tabs only: no line break reaches the request.
bool is_field_value(std::string_view value) {
  // An empty value passes, and so do bytes from 0x80 up, so UTF-8 text is accepted. The cast to
  // unsigned keeps those bytes from comparing as negative.
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The line is escaped in the refusal because it may itself hold the control characters it is
// refused for.
Result<void> check_header(std::string_view line) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const auto refused = [&](std::string_view why) {
    return fail(EXIT_USAGE, fmt::format("header \"{}\": {}", escaped(line), why));
  };
  // Without a colon `name` is the whole line, hence the separate test for npos. A space before the
  // colon fails the token test, so "Host : x" is refused here and does not slip past the name list
  // below.
  if (colon == std::string_view::npos || name.empty() || !std::ranges::all_of(name, is_token_char))
    return refused("give it as Name: value");
  if (!is_field_value(line.substr(colon + 1))) return refused("its value holds a control character");
  // The list is in lowercase, so the name is lowered before the search: "Range: bytes=0-9" is
  // refused like "range: bytes=0-9".
  if (std::ranges::find(kOwnHeaders, lowercase(name)) != kOwnHeaders.end())
    return refused("the library sets that header itself");
  return {};
}

}  // namespace

// Every check comes before the first assignment, so a refusal leaves `settings` as it was.
Result<void> apply_http_options(const distribution::HttpOptions& options,
                                FetchSettings& settings) {
  for (const std::string& line : options.headers) {
    if (auto checked = check_header(line); !checked) return checked;
  }
  if (!is_field_value(options.user_agent))
    return fail(EXIT_USAGE, fmt::format("user agent \"{}\": it holds a control character",
                                        escaped(options.user_agent)));
  if (!options.user_agent.empty()) settings.user_agent = options.user_agent;
  // The header list replaces the previous one even when it is empty, whereas an empty user agent
  // or CA bundle keeps the value already set.
  settings.extra_headers = options.headers;
  if (!options.ca_bundle.empty()) settings.ca_file = options.ca_bundle.string();
  return {};
}

}  // namespace mirrowpine_manifest::tool::transfer
