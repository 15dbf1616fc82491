// Messages shared by the peers.
#include "contenders.hpp"

namespace mirrowpine_bench {

std::string duplicate_member(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string missing_member(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

}  // namespace mirrowpine_bench
