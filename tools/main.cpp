// mirrowpine-manifest: publishes, inspects, resolves, verifies and compares
// distributions from the command line.
#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "tool_error.hpp"

namespace {

constexpr const char* EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  success\n"
    "  1  verify found problems; resolve found no such file\n"
    "  2  bad command line or environment (such as SOURCE_DATE_EPOCH)\n"
    "  3  a file, document or URL could not be read or was refused\n"
    "  4  publish could not write OUT; its previous distribution is left as it was\n";

}  // namespace

int main(int argc, char** argv) {
  namespace tool = mirrowpine_manifest::tool;
  CLI::App app{"Publishes, inspects, resolves, verifies and compares distributions.",
               "mirrowpine-manifest"};
  app.require_subcommand(1);
  tool::CommandRunner run;
  tool::add_publish_command(app, run);
  tool::add_probe_command(app, run);
  tool::add_show_command(app, run);
  tool::add_catalog_command(app, run);
  tool::add_resolve_command(app, run);
  tool::add_verify_command(app, run);
  tool::add_diff_command(app, run);
  app.footer(EXIT_CODES_HELP);
  for (CLI::App* command : app.get_subcommands({})) command->footer(EXIT_CODES_HELP);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? tool::EXIT_OK : tool::EXIT_USAGE;
  }
  return run();
}
