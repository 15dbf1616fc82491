// The bash, zsh and fish completion scripts: commands, their options, the
// words a choice takes, and files or folders where a value names one.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "cli_docs.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The first clause of a description, for the one line a shell shows.
std::string summary(std::string_view description) {
  std::size_t end = description.size();
  for (const std::string_view stop : {" (", "; ", ": ", ". ", ", "}) {
    end = std::min(end, description.find(stop));
  }
  return std::string(description.substr(0, end));
}

std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : std::string(separator)) + word;
  return text;
}

// `text` inside single quotes of a shell.
std::string single_quoted(std::string_view text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// The options a command takes after its name: its own and the global ones
// but --help and --version, which stand alone.
std::vector<OptionDescription> options_after(const ToolDescription& tool,
                                             const CommandDescription& command) {
  std::vector<OptionDescription> options = command.options;
  for (const OptionDescription& option : tool.global_options) {
    if (option.long_name != "help" && option.long_name != "version") options.push_back(option);
  }
  return options;
}

std::vector<std::string> spellings(const OptionDescription& option) {
  std::vector<std::string> names{"--" + option.long_name};
  if (!option.short_name.empty()) names.push_back("-" + option.short_name);
  return names;
}

ValueKind first_argument_kind(const CommandDescription& command) {
  return command.arguments.empty() ? ValueKind::text : command.arguments.front().kind;
}

}  // namespace

std::string bash_completion(const ToolDescription& tool) {
  std::vector<std::string> commands;
  std::vector<std::string> global;
  for (const CommandDescription& command : tool.commands) commands.push_back(command.name);
  for (const OptionDescription& option : tool.global_options) {
    for (const std::string& name : spellings(option)) global.push_back(name);
  }
  // Options that take a value, by what the value is; the spelling is the same in every command.
  std::map<std::string, std::string> choices;
  std::vector<std::string> paths, texts;
  std::string cases;
  for (const CommandDescription& command : tool.commands) {
    std::vector<std::string> names{"--help", "-h"};
    for (const OptionDescription& option : options_after(tool, command)) {
      for (const std::string& name : spellings(option)) {
        names.push_back(name);
        if (option.value_name.empty()) continue;
        if (option.kind == ValueKind::choice) choices[name] = joined(option.choices);
        else if (option.kind == ValueKind::text) texts.push_back(name);
        else paths.push_back(name);
      }
    }
    const ValueKind kind = first_argument_kind(command);
    const char* paths_of = command.arguments.empty() ? "" : kind == ValueKind::folder ? "dir" : "file";
    cases += fmt::format("    {}) options=\"{}\"; paths={} ;;\n", command.name, joined(names),
                         paths_of);
  }
  std::ranges::sort(paths), std::ranges::sort(texts);
  paths.erase(std::ranges::unique(paths).begin(), paths.end());
  texts.erase(std::ranges::unique(texts).begin(), texts.end());
  std::string values;
  for (const auto& [name, words] : choices) {
    values += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", name, words);
  }
  if (!paths.empty()) {
    values += fmt::format(
        "    {}) _filedir 2>/dev/null || COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n",
        joined(paths, "|"));
  }
  if (!texts.empty()) values += fmt::format("    {}) return ;;\n", joined(texts, "|"));
  std::string function_name = tool.name;
  std::ranges::replace(function_name, '-', '_');
  return fmt::format(R"(# bash completion for {0}: commands, their options, and
# files or folders where an option or argument names one.  Generated from the
# tool's own option definitions.

_{1}() {{
  local cur prev words cword
  _init_completion 2>/dev/null || {{
    cur=${{COMP_WORDS[COMP_CWORD]}}
    prev=${{COMP_WORDS[COMP_CWORD-1]}}
    words=("${{COMP_WORDS[@]}}")
    cword=$COMP_CWORD
  }}

  local commands="{2}"
  local global="{3}"

  # The command is the first word that is not an option.
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${{words[i]}} in
      -*) ;;
      *) command=${{words[i]}}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  # Values of options that take one.
  case $prev in
{4}  esac

  local options paths
  case $command in
{5}    *) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ $paths == dir ]]; then
    _filedir -d 2>/dev/null || COMPREPLY=($(compgen -d -- "$cur"))
  elif [[ $paths == file ]]; then
    _filedir 2>/dev/null || COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}

complete -F _{1} {0}
)",
                     tool.name, function_name,
                     joined(commands), joined(global), values, cases);
}

namespace {

// `text` inside a zsh _arguments entry: the characters that end its parts escaped.
std::string zsh_text(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (c == ':' || c == '[' || c == ']' || c == '\\') result += '\\';
    result += c;
  }
  return result;
}

std::string zsh_action(ValueKind kind, const std::vector<std::string>& choices) {
  switch (kind) {
    case ValueKind::choice: return "(" + joined(choices) + ")";
    case ValueKind::file: return "_files";
    case ValueKind::folder: return "_files -/";
    case ValueKind::text: return "";
  }
  return "";
}

// One _arguments entry: exclusions and repetition, the spellings, the
// description and, for a value, its name and completion.
std::string zsh_option(const OptionDescription& option) {
  const bool alone = option.long_name == "help" || option.long_name == "version";
  std::string head = alone ? "(- *)" : "";
  if (!alone && option.repeatable) head = "*";
  if (!alone && !option.repeatable && !option.short_name.empty()) {
    head = fmt::format("(--{} -{})", option.long_name, option.short_name);
  }
  const std::string names = option.short_name.empty()
                                ? "--" + option.long_name
                                : fmt::format("{{--{},-{}}}", option.long_name, option.short_name);
  std::string rest = "[" + zsh_text(summary(option.description)) + "]";
  if (!option.value_name.empty()) {
    rest += fmt::format(":{}:{}", zsh_text(option.value_name), zsh_action(option.kind, option.choices));
  }
  return (head.empty() ? "" : single_quoted(head)) + names + single_quoted(rest);
}

std::string zsh_argument(std::size_t position, const ArgumentDescription& argument) {
  return single_quoted(fmt::format("{}{}:{}:{}", argument.required ? "" : ":", position,
                                   zsh_text(summary(argument.description)),
                                   zsh_action(argument.kind, {})));
}

}  // namespace

std::string zsh_completion(const ToolDescription& tool) {
  std::string global;
  for (const OptionDescription& option : tool.global_options) global += "    " + zsh_option(option) + " \\\n";
  std::string commands;
  std::string cases;
  for (const CommandDescription& command : tool.commands) {
    commands += "        " + single_quoted(command.name + ":" + zsh_text(summary(command.description))) + "\n";
    std::string entries = "'(- *)'{--help,-h}'[Print help and exit]'";
    for (const OptionDescription& option : options_after(tool, command)) {
      entries += " \\\n            " + zsh_option(option);
    }
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
      entries += " \\\n            " + zsh_argument(i + 1, command.arguments[i]);
    }
    cases += fmt::format("        {})\n          _arguments {} && ret=0\n          ;;\n", command.name, entries);
  }
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}: commands, their options, and files or folders
# where an option or argument names one.  Generated from the tool's own
# option definitions.

_{0}() {{
  local curcontext=$curcontext state line ret=1
  typeset -A opt_args

  _arguments -C \
{1}    '1:command:->command' \
    '*::argument:->argument' && ret=0

  case $state in
    command)
      local -a commands=(
{2}      )
      _describe -t commands command commands && ret=0
      ;;
    argument)
      curcontext=${{curcontext%:*:*}}:{0}-$words[1]:
      case $words[1] in
{3}      esac
      ;;
  esac
  return ret
}}

_{0} "$@"
)",
                     tool.name, global, commands, cases);
}

namespace {

std::string fish_option(const OptionDescription& option) {
  std::string entry;
  if (!option.short_name.empty()) entry += " -s " + option.short_name;
  entry += " -l " + option.long_name;
  switch (option.value_name.empty() ? ValueKind::text : option.kind) {
    case ValueKind::choice: entry += " -x -a " + single_quoted(joined(option.choices)); break;
    case ValueKind::file: entry += " -r -F"; break;
    case ValueKind::folder: entry += " -x -a '(__fish_complete_directories)'"; break;
    case ValueKind::text: entry += option.value_name.empty() ? "" : " -x"; break;
  }
  return entry + " -d " + single_quoted(summary(option.description));
}

}  // namespace

std::string fish_completion(const ToolDescription& tool) {
  std::vector<std::string> names;
  for (const CommandDescription& command : tool.commands) names.push_back(command.name);
  const std::string complete = "complete -c " + tool.name;
  const std::string before = complete + " -n \"not __fish_seen_subcommand_from $commands\"";
  std::string text = fmt::format(
      "# fish completion for {0}: commands, their options, and files or folders\n"
      "# where an option or argument names one.  Generated from the tool's own\n"
      "# option definitions.\n\nset -l commands {1}\n\n{2} -f\n\n# Global options.\n",
      tool.name, joined(names), complete);
  for (const OptionDescription& option : tool.global_options) {
    const bool alone = option.long_name == "help" || option.long_name == "version";
    text += (alone && option.long_name == "version" ? before : complete) + fish_option(option) + "\n";
  }
  text += "\n# Commands.\n";
  for (const CommandDescription& command : tool.commands) {
    text += fmt::format("{} -a {} -d {}\n", before, command.name,
                        single_quoted(summary(command.description)));
  }
  for (const CommandDescription& command : tool.commands) {
    const std::string seen = fmt::format("{} -n '__fish_seen_subcommand_from {}'", complete, command.name);
    text += fmt::format("\n# {}\n", command.name);
    const ValueKind kind = first_argument_kind(command);
    if (kind == ValueKind::file) text += seen + " -F\n";
    if (kind == ValueKind::folder) text += seen + " -a '(__fish_complete_directories)'\n";
    for (const OptionDescription& option : command.options) text += seen + fish_option(option) + "\n";
  }
  return text;
}

}  // namespace mirrowpine_manifest::tool
