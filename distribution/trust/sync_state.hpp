// What a mirror remembers between syncs, in its state folder: the keys it
// trusts and the generated_at and digest of the last manifest accepted under
// them, so that a later sync checks signatures without being told again and
// refuses an older manifest as a rollback.  The state fails closed: a state
// file that cannot be read is an error, never taken as no state.
#pragma once

#include <chrono>
#include <optional>
#include "trust/root.hpp"
#include "trust/signature.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

inline constexpr std::string_view SYNC_STATE_FILE = ".mirrowpine/sync-state";

struct TrustState {
  std::optional<sign::ManifestVersion> accepted;  // the last manifest accepted
  std::vector<sign::PublicKey> keys;              // the keys it was accepted under
  // Or the root it was accepted under (version 1 on), which later syncs
  // follow from.
  std::optional<sign::Root> root;
  // The expiry policy it was accepted under: the grace past an expiry, and
  // whether the manifest or its root had expired and passed only within it.
  std::chrono::seconds grace{0};
  bool past_expiry = false;
  // A state written before keys were recorded: the mirror was synced under
  // trusted keys, but which is not known.
  bool keys_unknown = false;
};

// The mirror's state: none when DEST has no state file; an error naming the
// file and the way to reset it when the file is unreadable or damaged.
Result<std::optional<TrustState>> read_trust_state(const Folder& dest);
// Replaces the state (temporary file, synced, renamed, folder synced).
// Precondition: `state.accepted` and at least one key or a root.
Result<void> write_trust_state(const Folder& dest, const TrustState& state);
// Removes the state file, if any, and syncs its folder.
Result<void> remove_trust_state(const Folder& dest);

}  // namespace mirrowpine_manifest::tool
