// Helpers shared by the test programs.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::testing {

// The text of a file under tests/data.
inline std::string read_test_file(const std::string& name) {
  std::ifstream in(std::string(MIRROWPINE_MANIFEST_TEST_DATA) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with the first occurrence of `from` replaced by `to`; a fixture that
// lacks `from` is a broken test, so it throws.
inline std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

}  // namespace mirrowpine_manifest::testing
