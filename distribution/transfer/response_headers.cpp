// Parsing the response header lines the fetcher needs.
#include "transfer/response_headers.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace mirrowpine_manifest::tool::transfer {

namespace {

// Turns raw header lines into typed fields, one line per add_line() call. Each line is trimmed,
// split at its first colon and matched by name without regard to case; unknown names and lines
// without a colon are ignored. The number and date parsers answer a malformed value with an empty
// optional, not an error. Since a status line resets the whole object, only the last response head
// remains after several.
constexpr std::uint64_t kLongestRetryAfter = 24 * 3600;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A whole decimal number, nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // std::from_chars takes no leading space and, for an unsigned type, no minus sign. Text left
  // over, as in "12abc", or a value too large for 64 bits gives nothing.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "bytes START-END/TOTAL" or "bytes START-END/*": START, and TOTAL when
// given.
void parse_content_range(std::string_view value, std::optional<std::uint64_t>& start,
                         std::optional<std::uint64_t>& total) {
  if (!value.starts_with("bytes ")) return;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return;
  start = parse_number(trim(value.substr(0, dash)));
  const std::size_t slash = value.find('/', dash);
  if (slash != std::string_view::npos) total = parse_number(trim(value.substr(slash + 1)));
}

void parse_status_line(std::string_view line, long& status, std::string& reason) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = line.substr(space + 1);
  // In "HTTP/2 200" no space follows the code, so find() returns npos and the minimum brings it
  // back to the end of the text; the reason is then empty.
  const std::size_t code_end = std::min(rest.find(' '), rest.size());
  // An unreadable code or one of 1000 and more leaves `status` at the 0 that add_line() has just
  // reset it to.
  if (const auto code = parse_number(rest.substr(0, code_end)); code && *code < 1000) {
    status = static_cast<long>(*code);
  }
  reason = code_end < rest.size() ? std::string(rest.substr(code_end + 1)) : std::string();
}

}  // namespace

void ResponseHeaders::add_line(std::string_view line) {
  line = trim(line);
  if (line.starts_with("HTTP/")) {
    *this = ResponseHeaders{};
    parse_status_line(line, status, reason);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (same_name(name, "content-length")) {
    content_length = parse_number(value);
  } else if (same_name(name, "content-range")) {
    // Both values are cleared first, so a second Content-Range that does not parse cannot leave
    // the numbers of an earlier one behind.
    range_start.reset();
    range_total.reset();
    parse_content_range(value, range_start, range_total);
  } else if (same_name(name, "location")) {
    location = std::string(value);
  } else if (same_name(name, "etag")) {
    etag = std::string(value);
  } else if (same_name(name, "last-modified")) {
    last_modified = std::string(value);
  } else if (same_name(name, "date")) {
    date = std::string(value);
  } else if (same_name(name, "retry-after")) {
    retry_after = parse_retry_after(value, std::chrono::system_clock::now());
  }
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value) {
  std::tm when{};
  const std::string text(trim(value));
  // strptime needs a terminated string, hence the copy. It returns where it stopped, so the test
  // for '\0' refuses text after "GMT".
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&when));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (const auto seconds = parse_number(value)) {
    // The cap is applied while the number is still unsigned, since a huge one would not fit the
    // signed count of std::chrono::seconds.
    return std::chrono::seconds(std::min(*seconds, kLongestRetryAfter));
  }
  const auto at = parse_http_date(value);
  if (!at) return std::nullopt;
  const auto delay = std::chrono::duration_cast<std::chrono::seconds>(*at - now);
  // A date 90 seconds ahead gives 90, one an hour past gives -3600, raised to 0, and one three
  // days ahead is cut to 86,400.
  return std::clamp(delay, std::chrono::seconds(0), std::chrono::seconds(kLongestRetryAfter));
}

}  // namespace mirrowpine_manifest::tool::transfer
