// Key files: writing a new key pair (KEY, private, mode 0600; KEY.pub,
// public, mode 0644) without ever replacing an existing file, and loading
// keys from key files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "trust/ed25519_key.hpp"

namespace mirrowpine_manifest::sign {

// The public key's file name for private key file `key`: KEY.pub.
std::filesystem::path public_key_path(const std::filesystem::path& key);

// Creates `key` and public_key_path(key), both synced, then syncs their
// folder.  Refuses, before writing any key material, when either name
// exists (a symbolic link included); never follows a link.
std::expected<void, std::string> write_key_pair(const std::filesystem::path& key,
                                                const KeyPairPem& pair);

// keygen: a new key pair written as write_key_pair does; returns its key id.
std::expected<std::string, std::string> create_key_files(const std::filesystem::path& key);

// The key in a regular key file of at most MAX_KEY_PEM_BYTES, errors naming
// the file.  A private key file that group or others may access at all is
// refused, so a key left exposed is noticed before it signs anything.
std::expected<PrivateKey, std::string> load_private_key(const std::filesystem::path& path);
std::expected<PublicKey, std::string> load_public_key(const std::filesystem::path& path);

}  // namespace mirrowpine_manifest::sign
