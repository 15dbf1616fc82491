// Settings every command shares, set once from the command line before the
// command runs and only read after that.
#pragma once

#include <cstddef>

namespace mirrowpine_manifest::tool {

enum class Verbosity { quiet, normal, verbose, very_verbose };

// Transfers at once when --jobs is not given; other parallel work (hashing)
// then runs one job per core.
inline constexpr std::size_t DEFAULT_TRANSFER_JOBS = 8;

struct RunSettings {
  Verbosity verbosity = Verbosity::normal;
  std::size_t jobs = 0;  // parallel jobs; 0 is one per core
  // --json or --json-lines was asked for: an error is printed as JSON too.
  bool json_errors = false;

  bool quiet() const { return verbosity == Verbosity::quiet; }
  // --verbose: what changed, each retry and failure.
  bool verbose() const { return verbosity >= Verbosity::verbose; }
  // --verbose twice: also each object transferred.
  bool very_verbose() const { return verbosity == Verbosity::very_verbose; }
  int transfer_jobs() const {
    return static_cast<int>(jobs != 0 ? jobs : DEFAULT_TRANSFER_JOBS);
  }
};

// The one instance, filled in by main().
inline RunSettings& run_settings() {
  static RunSettings settings;
  return settings;
}

}  // namespace mirrowpine_manifest::tool
