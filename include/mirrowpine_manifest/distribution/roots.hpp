// Roots of trust and release signatures made apart from a publish: writing
// a root (version 1, or the version after an existing one), adding one
// signature to a root, reading one back, and adding one key's signature to
// a published distribution's signature document, so that signatures made on
// different machines end up in one document.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"

namespace mirrowpine_manifest::distribution {

// The keys and thresholds of a root.  For init_root every set is given (the
// thresholds default to one); for next_root what is given replaces the
// previous root's, and what is not is kept.
struct RootKeyOptions {
  std::vector<std::filesystem::path> root_keys;     // public key files
  std::optional<std::size_t> root_threshold;
  std::vector<std::filesystem::path> release_keys;  // public key files
  std::optional<std::size_t> release_threshold;
  // How long from now the root is valid: a number and s, m, h or d; none:
  // 365 days.
  std::optional<std::string> expires;
};

struct RootSummary {
  std::uint64_t version = 0;
  std::string expires;  // YYYY-MM-DDTHH:MM:SSZ
  std::vector<std::string> root_keys;     // key ids
  std::size_t root_threshold = 0;
  std::vector<std::string> release_keys;  // key ids
  std::size_t release_threshold = 0;
  std::vector<std::string> signatures;      // the key ids of every signature it carries
  std::vector<std::string> valid_by_own;    // of them, its own root keys' that verify
};

// Writes version 1, unsigned, into `root`, which must not exist.
Result<RootSummary> init_root(const std::filesystem::path& root, const RootKeyOptions& options);
// Writes into `next` (which must not exist) the version after the root in
// `previous`, unsigned: its keys and thresholds but those `options` replace.
Result<RootSummary> next_root(const std::filesystem::path& previous,
                              const std::filesystem::path& next, const RootKeyOptions& options);
// Adds the signature of the private key in `key` to the root in `root`
// (replacing its earlier one), in place.
Result<RootSummary> sign_root(const std::filesystem::path& root, const std::filesystem::path& key);
// The root in `root`.
Result<RootSummary> show_root(const std::filesystem::path& root);

struct SignReleaseOptions {
  std::filesystem::path out;  // a published distribution folder
  std::filesystem::path key;  // a private key file
  std::string expires = "30d";
  bool wait = false;          // wait for another holder of OUT's lock
};

struct SignReleaseReport {
  std::string key_id;
  // The distinct keys that now sign OUT's manifest, this one included.
  std::vector<std::string> signed_by;
};

// Adds `key`'s signature over OUT's manifest and catalogs to OUT's signature
// document, keeping every other entry and the roots it lists (an earlier
// entry by the same key for the same manifest is replaced).
Result<SignReleaseReport> sign_release(const SignReleaseOptions& options);

// The bytes of the root file at `root` (at most 32 KiB), as the trusted_root
// of sync, verify and the file cache takes them; not checked here.
Result<std::vector<std::uint8_t>> read_root_document(const std::filesystem::path& root);

// A duration such as 7d, 12h, 90m or 3600s, as the options above take it.
Result<std::chrono::seconds> parse_duration_text(std::string_view text);

}  // namespace mirrowpine_manifest::distribution
