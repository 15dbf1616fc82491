// The man page and the bash, zsh and fish completion scripts, written from
// the description of the command line (cli_description.hpp), so that every
// option, value name and default they show is the one the tool has.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli_description.hpp"

namespace mirrowpine_manifest::tool {

// The man page: `page_template` is the page's roff text with the prose a
// person writes (description, exit status, files, examples), where the
// comment lines
//   .\" @global-options      the global options
//   .\" @command NAME        the heading of NAME's section, its synopsis
//   .\" @options NAME        NAME's options
// are replaced by what they name.  An error names a command the template
// lacks a marker for, or a marker that names no command.
std::expected<std::string, std::string> man_page(const ToolDescription& tool,
                                                 std::string_view page_template);

std::string bash_completion(const ToolDescription& tool);
std::string zsh_completion(const ToolDescription& tool);
std::string fish_completion(const ToolDescription& tool);

}  // namespace mirrowpine_manifest::tool
