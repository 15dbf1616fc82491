// One JSON object on one line, for --json output: members in the order they
// are added, texts as distribution::json_string writes them, integers as
// numbers however large.
#pragma once

#include <cstdint>
#include <mirrowpine_manifest/distribution/byte_count.hpp>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool {

class JsonLine {
 public:
  JsonLine& text(std::string_view name, std::string_view value);
  JsonLine& number(std::string_view name, std::uint64_t value);
  JsonLine& number(std::string_view name, distribution::ByteCount value);
  JsonLine& boolean(std::string_view name, bool value);
  // A number with three decimals, such as a duration in seconds.
  JsonLine& decimal(std::string_view name, double value);
  JsonLine& null(std::string_view name);
  // A member whose value is already JSON text (an array or object built elsewhere).
  JsonLine& raw(std::string_view name, std::string_view json);
  // The finished object, on one line (without the newline).
  std::string str() const { return body_ + "}"; }
  // Its members without the braces, for an object that continues elsewhere.
  std::string_view members() const { return std::string_view(body_).substr(1); }

 private:
  JsonLine& member(std::string_view name, std::string_view json);
  std::string body_ = "{";
};

}  // namespace mirrowpine_manifest::tool
