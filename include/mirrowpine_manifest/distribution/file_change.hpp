// One file that differs between two releases of a distribution: diff's plan
// and a publish both tell their observers of each one.
#pragma once

#include <cstdint>
#include <string>

namespace mirrowpine_manifest::distribution {

struct FileChange {
  enum class Kind { added, changed, removed };
  Kind kind = Kind::added;
  std::string key;             // the shard key text, as vyl/portal:0x01000827
  std::uint64_t old_size = 0;  // none (0) for an added file
  std::uint64_t new_size = 0;  // none (0) for a removed file
};

}  // namespace mirrowpine_manifest::distribution
