// Which keys a command trusts, when a mirror's state gives them.
#include "trust_note.hpp"

#include <string>

#include "base/wording.hpp"
#include "trust/sync_state.hpp"
#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

void note_recorded_keys(const TrustedKeys& trusted, const Folder& mirror) {
  if (!trusted.recorded || run_settings().quiet()) return;
  std::string ids;
  for (const sign::PublicKey& key : trusted.keys) ids += (ids.empty() ? "" : ", ") + key.key_id();
  output::print_error("mirrowpine-manifest: trusting {} that {} records: {}",
                      counted(trusted.keys.size(), "key"), mirror.describe(SYNC_STATE_FILE), ids);
}

}  // namespace mirrowpine_manifest::tool
