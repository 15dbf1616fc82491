// keygen KEY: a new Ed25519 key pair for signing manifests.
#include <mirrowpine_manifest/distribution/keys.hpp>

#include "commands.hpp"
#include "output.hpp"

namespace mirrowpine_manifest::tool {

int run_keygen(const KeygenOptions& options) {
  auto pair = distribution::generate_key(options.key);
  if (!pair) return report(pair.error());
  output::print("key {}: private key {}, public key {}", pair->key_id,
                pair->private_key.string(), pair->public_key.string());
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
