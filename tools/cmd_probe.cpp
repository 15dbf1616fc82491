// probe FILE [--json]: prints the version number of a manifest of any version.
#include <fmt/format.h>

#include <mirrowpine_manifest/version_probe.hpp>
#include <string>

#include "commands.hpp"
#include "json_line.hpp"
#include "output.hpp"
#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

int run_probe(const ProbeOptions& options) {
  const std::string& file = options.file;
  auto bytes = read_user_document(file);
  if (!bytes) return report(bytes.error());
  auto probe = ManifestVersionProbe::from_json(as_text(*bytes));
  if (!probe)
    return report({EXIT_BAD_INPUT, fmt::format("{}: {}", file, probe.error().to_string())});
  if (options.json) {
    output::json_line(JsonLine().number("version", std::uint64_t{probe->version}).str());
  } else {
    output::print("{}", probe->version);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
