// Helpers shared by the test programs.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mirrowpine_manifest::testing {

// The text of a file under tests/data.
inline std::string read_test_file(const std::string& name) {
  std::ifstream in(std::string(MIRROWPINE_MANIFEST_TEST_DATA) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mirrowpine_manifest::testing
