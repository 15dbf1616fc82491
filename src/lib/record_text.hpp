// The diagnostic text form of any record that declares a RecordSchema:
//   Name { member: value, ... }
// with texts quoted, lists as [a, b], optional texts as None or Some("x") and
// maps as {"key": Value, ...}.  Driven by the same member lists as the JSON
// reader and writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/diagnostic_text.hpp"
#include "lib/json_record.hpp"

namespace mirrowpine_manifest::detail {

template <SchemaRecord R>
void append_text(std::string& out, const R& value);

inline void append_text(std::string& out, std::uint64_t value) { out += std::to_string(value); }
inline void append_text(std::string& out, const std::string& value) { append_quoted(out, value); }

inline void append_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *value);
  out += ')';
}

inline void append_text(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, values[i]);
  }
  out += ']';
}

template <SchemaRecord R>
void append_text(std::string& out, const std::map<std::string, R, std::less<>>& entries) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_text(out, value);
  }
  out += '}';
}

template <SchemaRecord R>
void append_text(std::string& out, const R& value) {
  out += RecordSchema<R>::name;
  out += " {";
  std::apply(
      [&](const auto&... members) {
        bool first = true;
        ((out += first ? " " : ", ", first = false, out += members.name, out += ": ",
          append_text(out, value.*members.field)),
         ...);
      },
      RecordSchema<R>::members);
  out += " }";
}

template <SchemaRecord R>
std::string record_text(const R& value) {
  std::string out;
  append_text(out, value);
  return out;
}

}  // namespace mirrowpine_manifest::detail
