// Checked benchmark registration; see harness.hpp.
#include "harness.hpp"

#include <cstdio>
#include <map>

namespace mirrowpine_bench {

namespace {

bool check_failed = false;

// The outcome of each benchmark's check, so it runs once per name.
std::map<std::string, std::string>& check_outcomes() {
  static std::map<std::string, std::string> outcomes;
  return outcomes;
}

}  // namespace

benchmark::internal::Benchmark* add_benchmark(const std::string& name, Check check, Body body) {
  return benchmark::RegisterBenchmark(name.c_str(), [name, check, body](benchmark::State& state) {
    auto [outcome, first_time] = check_outcomes().try_emplace(name);
    if (first_time) outcome->second = check();
    if (!outcome->second.empty()) {
      if (first_time) std::fprintf(stderr, "%s: check failed: %s\n", name.c_str(), outcome->second.c_str());
      check_failed = true;
      state.SkipWithError(outcome->second.c_str());
      return;
    }
    body(state);
  });
}

bool any_check_failed() { return check_failed; }

}  // namespace mirrowpine_bench
