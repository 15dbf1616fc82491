// Many short names held compactly, for lists that grow with a distribution
// (the temporary files a sync commits at its end): each name is appended to
// a block of 1 MiB followed by a NUL, so it costs its length and one byte,
// and the list grows without ever copying what it holds.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

class NameList {
 public:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

  // Appends `name`, which is not empty, holds no NUL and is shorter than BLOCK_BYTES (a
  // checked URL, or a temporary name made from one).
  void add(std::string_view name);
  std::size_t size() const { return count_; }
  void clear();
  // Calls `each` with every name in the order added, up to its first
  // failure, which it returns.
  Result<void> for_each(const std::function<Result<void>(std::string_view)>& each) const;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = BLOCK_BYTES;  // bytes used of the last block
  std::size_t count_ = 0;
};

}  // namespace mirrowpine_manifest::tool
