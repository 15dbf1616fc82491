// How many threads the library's local parallel work (hashing a source
// tree, checking objects, flushing files to disk) uses.  Transfers have
// their own count, the `jobs` option of the calls that fetch.
#pragma once

#include <cstddef>

namespace mirrowpine_manifest::distribution {

// Process-wide, for the calls that start after it; 0 (the default) is one
// thread per core.
void set_job_count(std::size_t jobs);

}  // namespace mirrowpine_manifest::distribution
