// Strict UTC timestamp text, read and written without locale or time zone.
#include "trust/timestamp.hpp"

#include <cstdio>

namespace mirrowpine_manifest::sign {

namespace {

constexpr std::string_view FORM = "YYYY-MM-DDTHH:MM:SSZ";

// The decimal value of text[at, at + digits), or -1 when one is not a digit.
int read_digits(std::string_view text, std::size_t at, std::size_t digits) {
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool separators_match(std::string_view text) {
  for (std::size_t i = 0; i < FORM.size(); ++i) {
    const bool is_digit_field = std::string_view("YMDHS").find(FORM[i]) != std::string_view::npos;
    if (!is_digit_field && text[i] != FORM[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Instant, std::string> parse_timestamp(std::string_view text) {
  const std::string wanted = "not a timestamp of the form " + std::string(FORM);
  if (text.size() != FORM.size() || !separators_match(text)) return std::unexpected(wanted);
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  const int hour = read_digits(text, 11, 2);
  const int minute = read_digits(text, 14, 2);
  const int second = read_digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return std::unexpected(wanted);
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::unexpected(std::string("not a real date"));
  if (hour > 23 || minute > 59 || second > 59)
    return std::unexpected(std::string("not a real time of day"));
  return Instant{std::chrono::sys_days{date}} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second};
}

std::string format_timestamp(Instant instant) {
  const auto day_start = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss time{instant - day_start};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace mirrowpine_manifest::sign
