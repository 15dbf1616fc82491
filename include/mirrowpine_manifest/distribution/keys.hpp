// Signing keys: an Ed25519 key pair in two PEM files, the private one made
// readable by its owner alone.  publish signs with the private key; sync,
// verify and the file cache trust the public one.
//
// Thread safety: generate_key() keeps no state; calls may run at once.
#pragma once

#include <filesystem>
#include <string>

#include "mirrowpine_manifest/distribution/error.hpp"

namespace mirrowpine_manifest::distribution {

struct KeyPair {
  std::filesystem::path private_key;  // the path given
  std::filesystem::path public_key;   // the same with ".pub" added
  std::string key_id;                 // how signature documents name the key
};

// Creates a new key pair at `path` and at `path` with ".pub" added.  Neither file may
// exist yet: a key is never overwritten.
Result<KeyPair> generate_key(const std::filesystem::path& path);

}  // namespace mirrowpine_manifest::distribution
