// The man page: the template's prose with the synopsis and options of every
// command put in from the command line's definitions.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "cli_docs.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// `text` as roff prints it literally on a line of its own.
std::string roff(std::string_view text) {
  std::string result = text.starts_with('.') || text.starts_with('\'') ? "\\&" : "";
  for (const char c : text) {
    if (c == '\\') result += "\\e";
    else if (c == '-') result += "\\-";
    else result += c;
  }
  return result;
}

std::string option_heading(const OptionDescription& option) {
  const std::string name = "\\-\\-" + roff(option.long_name);
  if (option.short_name.empty()) {
    if (option.value_name.empty()) return ".B " + name;
    return fmt::format(".BI {} \" {}\"", name, roff(option.value_name));
  }
  const std::string both = fmt::format(".BR \\-{} \", \" {}", option.short_name, name);
  if (option.value_name.empty()) return both;
  return fmt::format("{} \" \\fI{}\\fP\"", both, roff(option.value_name));
}

std::string options_text(const std::vector<OptionDescription>& options) {
  std::string text;
  for (const OptionDescription& option : options) {
    std::string description = option.description;
    if (!option.default_text.empty()) description += fmt::format(" (default: {})", option.default_text);
    if (option.repeatable) description += "; repeatable";
    text += fmt::format(".TP\n{}\n{}.\n", option_heading(option), roff(description));
  }
  return text;
}

std::string command_heading(const CommandDescription& command) {
  std::string synopsis;
  for (const ArgumentDescription& argument : command.arguments) {
    const std::string name = fmt::format("\\fI{}\\fP", roff(argument.name));
    synopsis += argument.required ? " " + name : " [" + name + "]";
  }
  if (!command.options.empty()) synopsis += " [\\fIoptions\\fP]";
  return fmt::format(".SS \"{}{}\"\n", command.name, synopsis);
}

struct Marker {
  std::string_view kind;  // "command" or "options"
  std::string_view name;
};

constexpr std::string_view MARKER = ".\\\" @";

std::optional<Marker> marker(std::string_view line) {
  if (!line.starts_with(MARKER)) return std::nullopt;
  line.remove_prefix(MARKER.size());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return Marker{line, {}};
  return Marker{line.substr(0, space), line.substr(space + 1)};
}

}  // namespace

std::expected<std::string, std::string> man_page(const ToolDescription& tool,
                                                 std::string_view page_template) {
  std::map<std::string, const CommandDescription*, std::less<>> commands;
  for (const CommandDescription& command : tool.commands) commands[command.name] = &command;
  std::map<std::string, int, std::less<>> used;  // "command NAME" and "options NAME" markers seen
  std::string page;
  while (!page_template.empty()) {
    const std::size_t newline = page_template.find('\n');
    const std::string_view line = page_template.substr(0, newline);
    page_template.remove_prefix(newline == std::string_view::npos ? page_template.size() : newline + 1);
    const std::optional<Marker> mark = marker(line);
    if (!mark) {
      page += std::string(line) + '\n';
    } else if (mark->kind == "global-options") {
      page += options_text(tool.global_options);
    } else {
      const auto command = commands.find(mark->name);
      if (command == commands.end() || (mark->kind != "command" && mark->kind != "options")) {
        return std::unexpected(fmt::format("the man page template's marker '{}' names no command", line));
      }
      page += mark->kind == "command" ? command_heading(*command->second)
                                       : options_text(command->second->options);
      ++used[fmt::format("{} {}", mark->kind, mark->name)];
    }
  }
  for (const CommandDescription& command : tool.commands) {
    for (const std::string_view kind : {"command", "options"}) {
      const std::string key = fmt::format("{} {}", kind, command.name);
      if (used[key] != 1) {
        return std::unexpected(fmt::format("the man page template needs one '@{}' marker", key));
      }
    }
  }
  return page;
}

}  // namespace mirrowpine_manifest::tool
