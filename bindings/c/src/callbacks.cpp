// Defaults for a call given no options, and verify's findings as C records.
#include "callbacks.hpp"

namespace mirrowpine_manifest::c_api::detail {

const mwpm_options& options_or_defaults(const mwpm_options* options) {
  static const mwpm_options defaults;
  return options != nullptr ? *options : defaults;
}

std::int64_t setting_or(const mwpm_options& options, mwpm_setting setting, std::int64_t fallback) {
  auto found = options.settings.find(setting);
  return found != options.settings.end() ? found->second : fallback;
}

void VerifyCallbacks::finding(const md::VerifyFinding& found, int is_note) {
  if (options_.finding == nullptr) return;
  const std::string kind(md::to_string(found.kind));
  const mwpm_finding given{is_note,          kind.c_str(),      found.path.c_str(),
                           found.url.c_str(), found.key.c_str(), found.message.c_str()};
  std::lock_guard lock(mutex_);
  options_.finding(options_.finding_data, &given);
}

}  // namespace mirrowpine_manifest::c_api::detail
