// The files a publish adds, changes and removes: OUT's distribution is read
// before the publish (its manifest and catalogs into memory, since a publish
// may replace catalogs in place) and compared with the one published, the
// way diff compares two distributions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "sync/transfer_plan.hpp"

namespace mirrowpine_manifest::tool {

struct FileChanges {
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t removed = 0;
};

class PublishedBefore {
 public:
  // What the folder at `out` holds now: nothing when it has no manifest, or
  // one that cannot be read (the publish replaces it all the same).
  static PublishedBefore read(const std::string& out);

  // Compares with what `out` holds now, giving each changed file to
  // `on_change`.
  Result<FileChanges> compare(const std::string& out,
                              const std::function<void(const ChangedFile&)>& on_change) const;

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> documents_;  // by URL
};

}  // namespace mirrowpine_manifest::tool
