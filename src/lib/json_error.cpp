#include "mirrowpine_manifest/json_error.hpp"

namespace mirrowpine_manifest {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace mirrowpine_manifest
