// probe PLACE [--json]: prints the version number of a manifest of any version.
// PLACE is a manifest file or a distribution
// (mirrowpine_manifest/distribution/read.hpp).
#include <mirrowpine_manifest/distribution/read.hpp>

#include "commands.hpp"
#include "json_line.hpp"
#include "output.hpp"
#include "retry_lines.hpp"

namespace mirrowpine_manifest::tool {

int run_probe(const ProbeOptions& options) {
  RetryLines retries;
  auto version = distribution::read_manifest_version(options.file, {.store = options.store},
                                                     &retries);
  if (!version) return report(version.error());
  if (options.json) {
    output::json_line(JsonLine().number("version", std::uint64_t{*version}).str());
  } else {
    output::print("{}", *version);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
