// The benchmark program: every benchmark of the library and its peers, with
// Google Benchmark's usual flags.  Exits non-zero when a contender's result
// was wrong.
#include <benchmark/benchmark.h>

#include "harness.hpp"
#include "registry.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mirrowpine_bench::register_json_benchmarks();
  mirrowpine_bench::register_library_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return mirrowpine_bench::any_check_failed() ? 1 : 0;
}
