// Properties that every JSON record reader keeps, shared by the JSON targets:
// errors point into the text, accepted documents write back and read again to
// the same record and the same bytes, and the version probe agrees with the
// record readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mirrowpine_manifest/json_error.hpp"
#include "mirrowpine_manifest/version_probe.hpp"
#include "utf8.hpp"

namespace mirrowpine_manifest::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Line and column count from 1 and name a byte of the text, or the byte just
// past its end.
inline void check_error_position(std::string_view text, const JsonError& error) {
  const std::string shown = error.to_string();
  check(!error.message.empty(), "an error has a message", shown);
  check(error.line >= 1 && error.column >= 1, "error positions count from 1", shown);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const std::size_t newline = text.find('\n', line_start);
    check(newline != std::string_view::npos, "the error's line lies within the text", shown);
    line_start = newline + 1;
  }
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  check(error.column - 1 <= line_end - line_start, "the error's column lies within its line",
        shown);
}

// Compact text: valid UTF-8 without a single control byte (line breaks and
// tabs inside strings are escaped, and there is no whitespace between tokens).
inline void check_compact_text(std::string_view text) {
  check(is_valid_utf8(text), "written text is valid UTF-8", text);
  check(std::none_of(text.begin(), text.end(),
                     [](char c) { return static_cast<std::uint8_t>(c) < 0x20; }),
        "written text holds no control byte", text);
}

// The record writes to compact text that reads back to an equal record, which
// writes to the same bytes.
template <class Record>
void check_round_trip(const Record& record) {
  const std::string text = record.to_json();
  check_compact_text(text);
  const auto reread = Record::from_json(text);
  check(reread.has_value(), "written text reads back",
        reread ? std::string() : reread.error().to_string() + " in " + text);
  check(*reread == record, "written text reads to an equal record", text);
  check(reread->to_json() == text, "writing the reread record gives the same bytes", text);
}

inline bool is_object_form(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{';
}

// A document in object form that a manifest record reads, the probe reads too,
// to the same version.  (A positional manifest is no positional probe.)
inline void check_probe_agrees(std::string_view text, std::uint32_t version) {
  if (!is_object_form(text)) return;
  const auto probe = ManifestVersionProbe::from_json(text);
  check(probe.has_value(), "the probe reads what a manifest record reads",
        probe ? std::string() : probe.error().to_string());
  check(probe->version == version, "the probe gives the manifest's version");
}

// Everything above, for one reader of a top-level manifest record.
template <class Record>
void check_record_reader(std::string_view text) {
  const auto record = Record::from_json(text);
  if (!record) {
    check_error_position(text, record.error());
    return;
  }
  check_round_trip(*record);
  check_probe_agrees(text, record->version);
}

}  // namespace mirrowpine_manifest::fuzz
