// The groups of benchmarks the program registers.
#pragma once

namespace mirrowpine_bench {

// Manifest reading, writing and probing: the library, its peers and the floors.
void register_json_benchmarks();
// Digests, CRC-32, catalogs and URL rendering.
void register_library_benchmarks();

}  // namespace mirrowpine_bench
