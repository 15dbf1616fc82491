// Byte counts summed over many declared sizes: 128 bits, so that a sum of
// 64-bit sizes cannot wrap.
#pragma once

namespace mirrowpine_manifest::distribution {

__extension__ typedef unsigned __int128 ByteCount;

}  // namespace mirrowpine_manifest::distribution
