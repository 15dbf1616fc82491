// The public setting of how many threads parallel work uses.
#include <mirrowpine_manifest/distribution/jobs.hpp>

#include "base/parallel.hpp"

namespace mirrowpine_manifest {

void distribution::set_job_count(std::size_t jobs) {
  tool::detail::job_count_setting().store(jobs, std::memory_order_relaxed);
}

}  // namespace mirrowpine_manifest
