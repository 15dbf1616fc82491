// probe FILE: prints the version number of a manifest of any version.
#include <fmt/format.h>

#include <mirrowpine_manifest/version_probe.hpp>
#include <string>

#include "commands.hpp"
#include "file_io.hpp"

namespace mirrowpine_manifest::tool {

namespace {

int run_probe(const std::string& file) {
  auto bytes = read_document(file);
  if (!bytes) return report(bytes.error());
  auto probe = ManifestVersionProbe::from_json(as_text(*bytes));
  if (!probe)
    return report({EXIT_BAD_INPUT, fmt::format("{}: {}", file, probe.error().to_string())});
  fmt::print("{}\n", probe->version);
  return EXIT_OK;
}

}  // namespace

void add_probe_command(CLI::App& app, CommandRunner& run) {
  auto file = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("probe", "Print the version number of a manifest");
  command->add_option("FILE", *file, "Manifest file")->required();
  run_when_chosen(*command, run, file, run_probe);
}

}  // namespace mirrowpine_manifest::tool
