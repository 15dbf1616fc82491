// The line that tells a person which keys a command trusts when they come
// from a mirror's state rather than from --trusted-key.
#pragma once

#include "io/folder.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

// Says on standard error, unless --quiet, that `trusted` comes from the
// state of `mirror`, naming the keys; nothing when the command line named them.
void note_recorded_keys(const TrustedKeys& trusted, const Folder& mirror);

}  // namespace mirrowpine_manifest::tool
