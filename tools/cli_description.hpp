// A plain description of the command line, read from the CLI11 definitions
// in main.cpp: the commands, their options and arguments, with the value
// names, defaults and descriptions that --help shows.  The man page and the
// shell completions are written from it, so they say what the tool does.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

// What a shell completes for a value: nothing special, one of a few words,
// a file, or a folder.  Taken from the value's name (--format v1|v2 is a
// choice, KEY and FILE name files, SRC, OUT, DIST... name folders).
enum class ValueKind { text, choice, file, folder };

struct OptionDescription {
  std::string long_name;   // without the dashes
  std::string short_name;  // one letter without the dash, or empty
  std::string value_name;  // empty for a flag
  ValueKind kind = ValueKind::text;
  std::vector<std::string> choices;  // for ValueKind::choice
  std::string description;
  std::string default_text;  // as --help shows it; empty when none
  bool repeatable = false;
};

struct ArgumentDescription {
  std::string name;
  std::string description;
  ValueKind kind = ValueKind::text;
  bool required = false;
};

struct CommandDescription {
  std::string name;
  std::string description;
  std::vector<ArgumentDescription> arguments;
  std::vector<OptionDescription> options;  // --help excepted: every command takes it
};

struct ToolDescription {
  std::string name;
  std::vector<OptionDescription> global_options;  // --help and --version included
  std::vector<CommandDescription> commands;       // hidden commands left out
};

ToolDescription describe(const CLI::App& app);

}  // namespace mirrowpine_manifest::tool
