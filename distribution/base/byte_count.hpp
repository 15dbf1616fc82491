// Byte counts summed over many declared sizes, as the public API gives them
// (distribution/byte_count.hpp).
#pragma once

#include <mirrowpine_manifest/distribution/byte_count.hpp>

namespace mirrowpine_manifest::tool {

using ByteCount = distribution::ByteCount;

}  // namespace mirrowpine_manifest::tool
