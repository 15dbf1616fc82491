// Writing JSON lines.
#include "json_line.hpp"

#include <fmt/format.h>

#include <mirrowpine_manifest/distribution/text.hpp>

namespace mirrowpine_manifest::tool {

JsonLine& JsonLine::member(std::string_view name, std::string_view json) {
  if (body_.size() > 1) body_ += ',';
  body_ += distribution::json_string(name);
  body_ += ':';
  body_ += json;
  return *this;
}

JsonLine& JsonLine::text(std::string_view name, std::string_view value) {
  return member(name, distribution::json_string(value));
}

JsonLine& JsonLine::number(std::string_view name, std::uint64_t value) {
  return member(name, std::to_string(value));
}

JsonLine& JsonLine::number(std::string_view name, distribution::ByteCount value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return member(name, digits);
}

JsonLine& JsonLine::boolean(std::string_view name, bool value) {
  return member(name, value ? "true" : "false");
}

JsonLine& JsonLine::decimal(std::string_view name, double value) {
  return member(name, fmt::format("{:.3f}", value));
}

JsonLine& JsonLine::null(std::string_view name) { return member(name, "null"); }

JsonLine& JsonLine::raw(std::string_view name, std::string_view json) { return member(name, json); }

}  // namespace mirrowpine_manifest::tool
