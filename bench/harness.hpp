// Registration of benchmarks that check their contender's result before they
// time it, and the timing loop shared by the benchmarks of large results.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace mirrowpine_bench {

// Returns "" when the contender's result is right, else what is wrong.
using Check = std::function<std::string()>;
using Body = std::function<void(benchmark::State&)>;

// Registers `body` under `name`.  The first time the benchmark starts,
// `check` runs; a failed check reports the benchmark as an error, skips its
// timing and makes the program's exit status non-zero.
benchmark::internal::Benchmark* add_benchmark(const std::string& name, Check check, Body body);

// True once any check has failed.
bool any_check_failed();

// Times `job` and destroys each result with the timer paused, so freeing a
// large record or text is not counted.  Reports `bytes` per call.
template <class Job>
void time_discarding(benchmark::State& state, std::size_t bytes, Job job) {
  for (auto _ : state) {
    auto result = job();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    { auto discarded = std::move(result); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace mirrowpine_bench
