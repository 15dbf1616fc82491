// keygen KEY: a new Ed25519 key pair for signing manifests.
#include <fmt/format.h>

#include "trust/key_files.hpp"

#include "commands.hpp"
#include "output.hpp"
#include "base/text.hpp"
#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

int run_keygen(const KeygenOptions& options) {
  auto key_id = sign::create_key_files(options.key);
  if (!key_id) return report({EXIT_WRITE_FAILED, key_id.error()});
  output::print("key {}: private key {}, public key {}", *key_id, options.key,
                sign::public_key_path(options.key).string());
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
