// Roots through the public API: keys loaded from files, thresholds checked,
// the root written as a file of its own.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/roots.hpp>

#include <chrono>

#include "base/public_error.hpp"
#include "trust/duration.hpp"
#include "trust/key_files.hpp"
#include "trust/root_chain.hpp"
#include "trust/root_files.hpp"

namespace mirrowpine_manifest::distribution {

namespace {

namespace tool = mirrowpine_manifest::tool;

// Creates, succeeds, signs and shows root files for the public API. init_root and next_root both
// go through with_options, which swaps in the given keys and thresholds, sets the expiry and drops
// signatures, so they write an unsigned root to a new file. sign_root then adds one key's
// signature per call and rewrites that file in place. Roots are loaded without checking their
// signatures; the summary tells which root keys signed validly. This lifetime applies when the
// options give no expiry.
constexpr std::chrono::seconds DEFAULT_ROOT_LIFETIME = std::chrono::days{365};

Error usage(std::string message, std::vector<std::string> options = {}) {
  return Error{ErrorKind::invalid_argument, {}, std::move(message), std::move(options)};
}

Result<std::vector<sign::PublicKey>> load_keys(const std::vector<std::filesystem::path>& paths) {
  std::vector<sign::PublicKey> keys;
  for (const std::filesystem::path& path : paths) {
    auto key = sign::load_public_key(path);
    if (!key) return std::unexpected(usage(key.error()));
    keys.push_back(std::move(*key));
  }
  return keys;
}

// `set` with the keys and threshold `options` give in place of its own.
Result<sign::KeySet> replaced(sign::KeySet set, const std::vector<std::filesystem::path>& paths,
                              const std::optional<std::size_t>& threshold, std::string_view name) {
  if (!paths.empty()) {
    auto keys = load_keys(paths);
    if (!keys) return std::unexpected(keys.error());
    set.keys = std::move(*keys);
    // New keys without a new threshold: the old one is kept but capped by the key count, so 3
    // becomes 2 for two new keys, while 1 stays 1 for five.
    if (!threshold) set.threshold = std::min(set.threshold, set.keys.size());
  }
  // A threshold given outright is not capped: 3 over two keys reaches check_key_set and is
  // refused.
  if (threshold) set.threshold = *threshold;
  if (auto sound = sign::check_key_set(set, name); !sound) return std::unexpected(usage(sound.error()));
  return set;
}

Result<sign::Root> with_options(sign::Root root, const RootKeyOptions& options,
                                std::chrono::seconds lifetime) {
  auto root_keys = replaced(std::move(root.root), options.root_keys, options.root_threshold, "root keys");
  if (!root_keys) return std::unexpected(root_keys.error());
  root.root = std::move(*root_keys);
  auto release_keys = replaced(std::move(root.release), options.release_keys,
                               options.release_threshold, "release keys");
  if (!release_keys) return std::unexpected(release_keys.error());
  root.release = std::move(*release_keys);
  if (options.expires) {
    auto given = parse_duration_text(*options.expires);
    if (!given) return std::unexpected(given.error());
    lifetime = *given;
  }
  // Counts from the present moment, not from the expiry of the root being succeeded.
  root.expires = sign::now_instant() + lifetime;
  // Signatures loaded with a previous root cover its old version and expiry, so they would not
  // verify on this one.
  root.signatures.clear();
  return root;
}

std::vector<std::string> ids_of(const sign::KeySet& set) {
  std::vector<std::string> ids;
  for (const sign::PublicKey& key : set.keys) ids.push_back(key.key_id());
  return ids;
}

RootSummary summary_of(const sign::Root& root) {
  // The fields are filled by position, so this order must match RootSummary. The last one holds
  // the valid signers among the root's own root keys, while the signatures added below list every
  // key id the root carries, verified or not.
  RootSummary summary{root.version,       sign::format_timestamp(root.expires),
                      ids_of(root.root),  root.root.threshold,
                      ids_of(root.release), root.release.threshold,
                      {},                 sign::root_signers(root, root.root)};
  for (const sign::RootSignature& signature : root.signatures) summary.signatures.push_back(signature.key_id);
  return summary;
}

Result<RootSummary> written(const std::filesystem::path& path, const sign::Root& root, bool replace) {
  if (auto wrote = tool::write_root_file(path, root, replace); !wrote)
    return std::unexpected(tool::to_public(wrote.error(), path.string()));
  return summary_of(root);
}

}  // namespace

Result<std::chrono::seconds> parse_duration_text(std::string_view text) {
  auto duration = sign::parse_duration(text);
  if (!duration) return std::unexpected(usage(fmt::format("the duration {}: {}", text, duration.error())));
  return *duration;
}

Result<std::vector<std::uint8_t>> read_root_document(const std::filesystem::path& root) {
  return tool::to_public(tool::read_root_file(root), root.string());
}

Result<RootSummary> init_root(const std::filesystem::path& root, const RootKeyOptions& options) {
  // Tested here so that the error can name both options; check_key_set would report one set at a
  // time.
  if (options.root_keys.empty() || options.release_keys.empty())
    return std::unexpected(usage("a root needs at least one root key and one release key",
                                 {"root_keys", "release_keys"}));
  sign::Root fresh;
  fresh.root.threshold = 1;
  fresh.release.threshold = 1;
  auto made = with_options(std::move(fresh), options, DEFAULT_ROOT_LIFETIME);
  if (!made) return std::unexpected(made.error());
  // The version stays at Root's default of 1, and false keeps an existing file from being
  // overwritten.
  return written(root, *made, false);
}

Result<RootSummary> next_root(const std::filesystem::path& previous,
                              const std::filesystem::path& next, const RootKeyOptions& options) {
  auto old = tool::load_root_file(previous);
  if (!old) return std::unexpected(tool::to_public(old.error(), previous.string()));
  // parse_root refuses versions above the limit, so a successor beyond it could be written but not
  // loaded again.
  if (old->version >= sign::MAX_ROOT_VERSION)
    return std::unexpected(usage(fmt::format("{}: no version follows {}", previous.string(), old->version)));
  // Keys that the options leave out carry over from the old root.
  sign::Root base = std::move(*old);
  base.version += 1;
  auto made = with_options(std::move(base), options, DEFAULT_ROOT_LIFETIME);
  if (!made) return std::unexpected(made.error());
  return written(next, *made, false);
}

Result<RootSummary> sign_root(const std::filesystem::path& root, const std::filesystem::path& key) {
  auto loaded = tool::load_root_file(root);
  if (!loaded) return std::unexpected(tool::to_public(loaded.error(), root.string()));
  auto private_key = sign::load_private_key(key);
  if (!private_key) return std::unexpected(usage(private_key.error()));
  // Changes only the root in memory, so when signing fails the file keeps its content.
  if (auto added = sign::add_root_signature(*loaded, *private_key); !added)
    return std::unexpected(usage(fmt::format("{}: {}", root.string(), added.error())));
  return written(root, *loaded, true);
}

Result<RootSummary> show_root(const std::filesystem::path& root) {
  auto loaded = tool::load_root_file(root);
  if (!loaded) return std::unexpected(tool::to_public(loaded.error(), root.string()));
  return summary_of(*loaded);
}

}  // namespace mirrowpine_manifest::distribution
