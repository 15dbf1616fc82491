// Adding one key's signature to a published distribution: the signatures of
// a release made on different machines end up in one signature document.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/roots.hpp>

#include <mirrowpine_manifest/digest.hpp>

#include <algorithm>
#include <chrono>

#include "base/public_error.hpp"
#include "io/file_reading.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"
#include "model/listing.hpp"
#include "trust/duration.hpp"
#include "trust/key_files.hpp"
#include "trust/root.hpp"
#include "trust/signature.hpp"
#include "trust/signature_document.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::distribution {

namespace {

namespace tool = mirrowpine_manifest::tool;

// The document now beside the manifest: its entries and the roots it lists.
struct LiveDocument {
  std::vector<sign::SignatureEntry> entries;
  // The versions are kept in the order the document lists them. check_release_key takes the last
  // as the newest, and add_signature writes the list back unchanged, so adding a signature never
  // alters which roots are listed.
  std::vector<std::uint64_t> roots;
};

// A missing document is not an error: it yields no entries and no roots, so the first signature
// starts a new document. A file that is there but cannot be read or parsed stops the command.
tool::Result<LiveDocument> live_document(const tool::Folder& out) {
  auto found = out.find_regular(tool::SIGNATURE_NAME);
  if (!found) return std::unexpected(found.error());
  if (!*found) return LiveDocument{};
  auto bytes = tool::read_all(**found, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  // The same bytes are parsed twice, for the entries and for the roots. Both must succeed, because
  // the document is later rewritten from these two lists and whatever failed to parse would be
  // lost.
  auto entries = sign::parse_signature_document(*bytes);
  auto roots = sign::parse_root_listing(*bytes);
  if (!entries || !roots)
    return tool::fail(tool::EXIT_BAD_INPUT,
                      fmt::format("{} is malformed ({}): publish again rather than add to it",
                                  out.describe(tool::SIGNATURE_NAME),
                                  entries ? roots.error() : entries.error()));
  return LiveDocument{std::move(*entries), std::move(*roots)};
}

// Refuses a key that the newest root OUT lists does not name as a release key.
tool::Result<void> check_release_key(const tool::Folder& out, const LiveDocument& live,
                                     const sign::PrivateKey& key) {
  // With no root listed there is nothing to check the key against, so any key is accepted.
  if (live.roots.empty()) return {};
  const std::string url = sign::root_url(live.roots.back());
  auto bytes = out.read_document(url, sign::MAX_ROOT_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  auto root = sign::parse_root(*bytes);
  if (!root) return tool::fail(tool::EXIT_BAD_INPUT, fmt::format("{}: {}", out.describe(url), root.error()));
  // Keys are matched by key id against the release role alone; a key that the root names only for
  // another role is refused.
  if (std::ranges::find(root->release.keys, key.key_id(), &sign::PublicKey::key_id) !=
      root->release.keys.end())
    return {};
  return tool::fail(tool::EXIT_USAGE, fmt::format("key {} is not a release key of root {} that {} "
                                                  "lists: its signature would count for nothing",
                                                  key.key_id(), root->version,
                                                  out.describe(tool::SIGNATURE_NAME)));
}

// The entry of `key` over OUT's manifest and the catalogs it names.
tool::Result<sign::SignatureEntry> sign_live_manifest(const tool::Folder& out,
                                                      std::span<const std::uint8_t> manifest_bytes,
                                                      const sign::PrivateKey& key,
                                                      std::chrono::seconds lifetime) {
  auto manifest = tool::decode_manifest_text(tool::as_text(manifest_bytes));
  if (!manifest)
    return tool::fail(tool::EXIT_BAD_INPUT, fmt::format("{}: {}", out.describe(tool::MANIFEST_NAME),
                                                        manifest.error()));
  // Each pin ties a catalog's URL to the size and SHA-256 of the bytes now in the folder, so the
  // signature covers the catalogs as well as the manifest.
  std::vector<sign::CatalogPin> pins;
  for (const std::string& url : tool::catalog_urls_of(*manifest)) {
    // The URL comes from the manifest's text and is about to be used as a path below the output
    // folder, so it is checked before anything is read through it.
    if (auto checked = tool::check_document_url(url, out.describe(tool::MANIFEST_NAME)); !checked)
      return std::unexpected(checked.error());
    auto catalog = out.read_document(url);
    if (!catalog) return std::unexpected(catalog.error());
    pins.push_back({url, catalog->size(), sha256_hex(*catalog)});
  }
  // The lifetime counts from the moment of signing, not from when the manifest was generated: 3600
  // seconds signed at 12:00 expires at 13:00.
  const auto now = sign::now_instant();
  auto entries = sign::sign_manifest(
      {manifest_bytes, tool::generated_at_of(*manifest), now + lifetime, std::move(pins)},
      std::span(&key, 1));
  if (!entries) return tool::fail(tool::EXIT_USAGE, fmt::format("cannot sign the manifest: {}", entries.error()));
  // One key was passed in, so the first entry is the one wanted.
  return std::move(entries->front());
}

// The text goes to a temporary file and takes the document's name only at commit, so a failed
// write leaves the earlier document in place. The folder is synced last, since it is the commit
// that changes its entries.
tool::Result<void> write_document(const tool::Folder& out, const std::string& text) {
  auto file = out.create_temp(tool::SIGNATURE_NAME);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return written;
  if (auto committed = file->commit(); !committed) return committed;
  return out.sync_dir("");
}

// The lifetime and the key are checked before the lock is taken, so a bad option fails without
// waiting. The manifest and the signature document are read under the lock, which is held until
// return: another signer using it cannot add an entry between this read and the write, which would
// then be lost.
tool::Result<SignReleaseReport> add_signature(const SignReleaseOptions& options) {
  auto lifetime = sign::parse_duration(options.expires);
  if (!lifetime)
    return tool::fail(tool::EXIT_USAGE, fmt::format("the signature's lifetime {}: {}", options.expires,
                                                    lifetime.error()), {"expires"});
  auto key = sign::load_private_key(options.key);
  if (!key) return tool::fail(tool::EXIT_BAD_INPUT, key.error());
  auto out = tool::Folder::open(options.out);
  if (!out) return std::unexpected(out.error());
  auto lock = out->lock(tool::LOCK_FILE, {.wait = options.wait});
  if (!lock) return std::unexpected(lock.error());
  auto manifest = out->read_document(tool::MANIFEST_NAME);
  if (!manifest) return std::unexpected(manifest.error());
  auto live = live_document(*out);
  if (!live) return std::unexpected(live.error());
  if (auto checked = check_release_key(*out, *live, *key); !checked) return std::unexpected(checked.error());
  auto entry = sign_live_manifest(*out, *manifest, *key, *lifetime);
  if (!entry) return std::unexpected(entry.error());
  // Signing again replaces this key's entry for the same manifest instead of adding a second,
  // which also renews its expiry. If key A holds entries for manifests M1 and M2 and signs M2
  // again, only the M2 entry is replaced. Entries whose form is not 2 are dropped.
  std::erase_if(live->entries, [&](const sign::SignatureEntry& held) {
    return held.form != 2 || (held.key_id == entry->key_id && held.manifest_sha256 == entry->manifest_sha256);
  });
  live->entries.push_back(*entry);
  // Counted after the replacement, so a full document can still have one of its entries renewed.
  // Nothing has been written yet, so a refusal leaves the document as it was.
  if (live->entries.size() > sign::MAX_SIGNATURES)
    return tool::fail(tool::EXIT_USAGE, fmt::format("{} would hold more than {} signatures",
                                                    out->describe(tool::SIGNATURE_NAME),
                                                    sign::MAX_SIGNATURES));
  SignReleaseReport report{key->key_id(), {}};
  // The report names the keys that signed the current manifest, each once and in document order;
  // entries for other manifests stay in the document but are not reported.
  for (const sign::SignatureEntry& held : live->entries)
    if (held.manifest_sha256 == entry->manifest_sha256 &&
        std::ranges::find(report.signed_by, held.key_id) == report.signed_by.end())
      report.signed_by.push_back(held.key_id);
  if (auto written = write_document(*out, sign::write_signature_document(live->entries, live->roots));
      !written)
    return std::unexpected(written.error());
  return report;
}

}  // namespace

Result<SignReleaseReport> sign_release(const SignReleaseOptions& options) {
  return tool::to_public(add_signature(options), options.out.string());
}

}  // namespace mirrowpine_manifest::distribution
