// Reading the CLI11 definitions into a ToolDescription.
#include "cli_description.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace mirrowpine_manifest::tool {

namespace {

ValueKind kind_of(std::string_view value_name) {
  constexpr std::array<std::string_view, 4> files{"FILE", "KEY", "KEY.pub", "ARCHIVE"};
  constexpr std::array<std::string_view, 8> folders{"SRC", "OUT", "DEST", "DIST",
                                                    "ORIGIN", "OLD", "NEW", "DIR"};
  if (value_name.find('|') != std::string_view::npos) return ValueKind::choice;
  if (std::ranges::find(files, value_name) != files.end()) return ValueKind::file;
  if (std::ranges::find(folders, value_name) != folders.end()) return ValueKind::folder;
  return ValueKind::text;
}

std::vector<std::string> split_choices(const std::string& value_name) {
  std::vector<std::string> choices;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = value_name.find('|', start);
    choices.push_back(value_name.substr(start, bar - start));
    if (bar == std::string::npos) return choices;
    start = bar + 1;
  }
}

OptionDescription describe_option(const CLI::Option& option) {
  OptionDescription result;
  if (!option.get_lnames().empty()) result.long_name = option.get_lnames().front();
  if (!option.get_snames().empty()) result.short_name = option.get_snames().front();
  result.description = option.get_description();
  if (option.get_type_size_max() > 0) {
    // The name given to type_name(), before what the checks add to it.
    const std::string type_name = option.get_type_name();
    result.value_name = type_name.substr(0, type_name.find(':'));
    result.kind = kind_of(result.value_name);
    if (result.kind == ValueKind::choice) result.choices = split_choices(result.value_name);
    result.default_text = option.get_default_str();
    // A list option (--sign, --trusted-key) is given once per value.
    result.repeatable = option.get_items_expected_max() >= CLI::detail::expected_max_vector_size;
  }
  return result;
}

CommandDescription describe_command(const CLI::App& command) {
  CommandDescription result{command.get_name(), command.get_description(), {}, {}};
  for (const CLI::Option* option : command.get_options()) {
    if (option == command.get_help_ptr()) continue;
    if (option->get_positional()) {
      result.arguments.push_back({option->get_name(), option->get_description(),
                                  kind_of(option->get_name()), option->get_required()});
    } else {
      result.options.push_back(describe_option(*option));
    }
  }
  return result;
}

}  // namespace

ToolDescription describe(const CLI::App& app) {
  ToolDescription result;
  result.name = app.get_name();
  for (const CLI::Option* option : app.get_options()) {
    result.global_options.push_back(describe_option(*option));
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    if (!command->get_group().empty()) result.commands.push_back(describe_command(*command));
  }
  return result;
}

}  // namespace mirrowpine_manifest::tool
