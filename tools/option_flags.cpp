// Library option names to the tool's flags.
#include "option_flags.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace mirrowpine_manifest::tool {

namespace {

// By the options structs' member names; a flag of another command than
// the one run carries the command's name.
constexpr std::pair<std::string_view, std::string_view> FLAGS[] = {
    {"allow_empty", "--allow-empty"},
    {"boot_archive", "--boot"},
    {"boot_covers", "--boot-covers"},
    {"catalog_url_template", "--catalog-template"},
    {"expires", "--expires"},
    {"format", "--format"},
    {"generated_at", "--generated-at"},
    {"release_keys", "--release-key"},
    {"remove_signature", "--unsigned"},
    {"reset_trust_state", "sync --reset-trust-state"},
    {"root", "--root"},
    {"root_keys", "--root-key"},
    {"signing_keys", "--sign"},
    {"trusted_keys", "--trusted-key"},
    {"trusted_root", "--trusted-root"},
};

// The flag that sets `option`, or an empty view for an option no flag sets.
std::string_view option_flag(std::string_view option) {
  const auto* found = std::ranges::find(FLAGS, option, &std::pair<std::string_view, std::string_view>::first);
  return found == std::end(FLAGS) ? std::string_view() : found->second;
}

}  // namespace

std::string flag_hint(const std::vector<std::string>& options) {
  std::string flags;
  for (const std::string& option : options) {
    const std::string_view flag = option_flag(option);
    if (flag.empty()) continue;
    if (!flags.empty()) flags += ", ";
    flags += flag;
  }
  return flags.empty() ? flags : " (" + flags + ")";
}

}  // namespace mirrowpine_manifest::tool
