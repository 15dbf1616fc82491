// The subcommands of mirrowpine-manifest.  Each add_*_command registers its
// subcommand and, once the command line has been parsed and names it, stores
// in `run` the call that carries it out and returns the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>

namespace mirrowpine_manifest::tool {

using CommandRunner = std::function<int()>;

void add_publish_command(CLI::App& app, CommandRunner& run);
void add_probe_command(CLI::App& app, CommandRunner& run);
void add_show_command(CLI::App& app, CommandRunner& run);
void add_catalog_command(CLI::App& app, CommandRunner& run);
void add_resolve_command(CLI::App& app, CommandRunner& run);
void add_verify_command(CLI::App& app, CommandRunner& run);
void add_diff_command(CLI::App& app, CommandRunner& run);

// Makes `run` call body(*options) when `command` is the one chosen.
template <class Options, class Body>
void run_when_chosen(CLI::App& command, CommandRunner& run, std::shared_ptr<Options> options,
                     Body body) {
  command.callback([&run, options, body] { run = [options, body] { return body(*options); }; });
}

}  // namespace mirrowpine_manifest::tool
