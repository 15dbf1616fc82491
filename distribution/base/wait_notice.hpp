// How a call that waits for another process's lock or lease says so, once,
// before it waits: what is held (a folder's lock file, a store's lease
// object) and its holder as the lock or lease names it.
#pragma once

#include <functional>
#include <string_view>

namespace mirrowpine_manifest::tool {

using WaitNotice = std::function<void(std::string_view held, std::string_view holder)>;

}  // namespace mirrowpine_manifest::tool
