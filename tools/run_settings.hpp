// Settings every command shares, set once from the command line before the
// command runs and only read after that.
#pragma once

#include <cstddef>

namespace mirrowpine_manifest::tool {

enum class Verbosity { quiet, normal, verbose };

struct RunSettings {
  Verbosity verbosity = Verbosity::normal;
  std::size_t jobs = 0;  // parallel jobs; 0 is one per core

  bool quiet() const { return verbosity == Verbosity::quiet; }
  bool verbose() const { return verbosity == Verbosity::verbose; }
};

// The one instance, filled in by main().
inline RunSettings& run_settings() {
  static RunSettings settings;
  return settings;
}

}  // namespace mirrowpine_manifest::tool
