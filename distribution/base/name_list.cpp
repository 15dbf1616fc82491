// Names packed into blocks.
#include "base/name_list.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool {

void NameList::add(std::string_view name) {
  if (BLOCK_BYTES - used_ < name.size() + 1) {
    blocks_.push_back(std::make_unique<char[]>(BLOCK_BYTES));  // zeroed
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(name.begin(), name.end(), at);
  at[name.size()] = '\0';
  used_ += name.size() + 1;
  ++count_;
}

void NameList::clear() {
  blocks_.clear();
  used_ = BLOCK_BYTES;
  count_ = 0;
}

Result<void> NameList::for_each(
    const std::function<Result<void>(std::string_view)>& each) const {
  std::size_t left = count_;
  for (const auto& block : blocks_) {
    // A block's names end at its end or at a NUL where a name would start
    // (blocks start zeroed, and no name is empty).
    std::size_t at = 0;
    while (left > 0 && at < BLOCK_BYTES && block[at] != '\0') {
      const std::string_view name(block.get() + at);
      if (auto done = each(name); !done) return done;
      at += name.size() + 1;
      --left;
    }
  }
  return {};
}

}  // namespace mirrowpine_manifest::tool
