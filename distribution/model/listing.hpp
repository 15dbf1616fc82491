// What a distribution describes, read the way a client reads it and one
// catalog at a time: the manifest, each namespace's files (from the
// version-1 shard map or the namespace's catalog) and the boot archive.
// Documents come through a DocumentSource, so a folder and a remote origin
// are read alike.
//
// Only what a client can find counts as held: a version-1 key that is not in
// canonical form is never found by a lookup, a namespace listed twice is one
// namespace, and of repeated file ids in a catalog the last one is the one a
// lookup returns.  Each of these is reported as a problem.
//
// Object URLs of version 2 are rendered from a catalog entry's 16 digest
// bytes: "{sha256}" becomes their 32 lowercase hex characters and
// "{sha256_prefix2}" the first two of those.  That is the tool's convention,
// since a catalog holds no more of the digest; version 1 uses the digest text
// of the manifest entry.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/digest.hpp>
#include <mirrowpine_manifest/manifest.hpp>
#include <mirrowpine_manifest/manifest_v2.hpp>
#include <mirrowpine_manifest/version_probe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"
#include "model/document_problem.hpp"
#include "model/layout.hpp"
#include "model/v1_index.hpp"

namespace mirrowpine_manifest::tool {

// Where a distribution's documents are read from.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // The whole document at `url`, which has passed url_refusal; a document
  // larger than MAX_DOCUMENT_BYTES is refused.
  virtual Result<std::vector<std::uint8_t>> read_document(std::string_view url) const = 0;
  // The same document in pieces (DocumentPieces), under the same cap.  A
  // source that cannot do better hands over the whole document as one piece.
  virtual Result<void> read_document_pieces(std::string_view url,
                                            const DocumentPieces& into) const;
  // The whole document at `url` under a cap of its own, `max_bytes` (at
  // most MAX_DOCUMENT_BYTES), for a document that is small by nature (a
  // signature).  A source that can refuses a larger one before or while it
  // arrives; the default reads it as read_document does, then checks.
  virtual Result<std::vector<std::uint8_t>> read_capped_document(std::string_view url,
                                                                 std::uint64_t max_bytes) const;
  // How a message names `url` (plain text: output escapes it when printed).
  virtual std::string describe(std::string_view url) const = 0;
  // The same documents, read past every cache on the way to them: an HTTP
  // origin's asks with Cache-Control: no-cache.  A source that no cache
  // stands in front of is its own.
  virtual const DocumentSource& uncached() const { return *this; }
};

struct DocumentFacts {
  std::string url;
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

// The object that holds one file.
struct ObjectRef {
  std::string url;
  std::uint64_t size = 0;
  std::string digest;      // v1: the manifest's digest text; v2: 32 hex characters
  bool truncated = false;  // the digest covers only the first 16 bytes
};

// The files of one namespace, ascending by file id, each id once.
class NamespaceFiles {
 public:
  NamespaceFiles() = default;
  NamespaceFiles(std::string namespace_,
                 std::vector<std::pair<std::uint32_t, const V1Shard*>> entries);
  NamespaceFiles(std::string namespace_, std::vector<CatalogEntry> entries,
                 const std::string* shard_url_template);

  const std::string& namespace_name() const { return namespace_; }
  std::size_t size() const { return is_v1() ? v1_.size() : v2_.size(); }
  std::uint32_t file_id(std::size_t i) const { return is_v1() ? v1_[i].first : v2_[i].file_id; }
  ObjectRef object(std::size_t i) const;
  // The size of file i, and whether its content is `digest`'s as far as its
  // entry shows (a catalog entry holds the first 16 bytes), without the
  // URL that object() renders.
  std::uint64_t file_size(std::size_t i) const {
    return is_v1() ? v1_[i].second->size : v2_[i].size;
  }
  bool has_digest(std::size_t i, const Sha256Digest& digest) const;
  // Version 2: the catalog's entries, each id once.
  const std::vector<CatalogEntry>& catalog_entries() const { return v2_; }
  // Version 1: the object URL as the manifest stores it, without a copy.
  std::string_view stored_url(std::size_t i) const { return v1_[i].second->url; }
  // The index of `file_id`, by binary search.
  std::optional<std::size_t> find(std::uint32_t file_id) const;
  std::string key_text(std::size_t i) const;
  // Every index once, ordered so that files sharing an object URL are
  // adjacent.
  std::vector<std::uint32_t> object_order() const;

 private:
  bool is_v1() const { return shard_url_template_ == nullptr; }

  std::string namespace_;
  std::vector<std::pair<std::uint32_t, const V1Shard*>> v1_;
  std::vector<CatalogEntry> v2_;
  const std::string* shard_url_template_ = nullptr;
};

// A manifest of either version from its text, or the reader's message.
std::expected<AnyManifest, std::string> decode_manifest_text(std::string_view text);

// The URLs of the catalogs a version-2 manifest makes a client read,
// ascending, each once; none for version 1.
std::vector<std::string> catalog_urls_of(const AnyManifest& manifest);

// True when both objects hold the same bytes as far as their digests show
// (the first 16 bytes when either digest is truncated).
bool same_content(const ObjectRef& a, const ObjectRef& b);

// The digest text of a catalog entry's 16 bytes, as version-2 URLs use it.
std::string truncated_digest_text(const CatalogEntry& entry);

// The manifest of a distribution and the way to its namespaces.
class DistributionReader {
 public:
  // Reads and decodes the manifest.
  static Result<DistributionReader> open(const DocumentSource& source);
  // Decodes `manifest`, the manifest's bytes already read from `source`.
  static Result<DistributionReader> from_bytes(const DocumentSource& source,
                                               std::span<const std::uint8_t> manifest);
  // The same for a reader of files() only, which holds less: it keeps
  // `manifest` and a version-1 manifest's entries view it (v1_index.hpp),
  // so manifest() then has no shards.
  static Result<DistributionReader> from_text(
      const DocumentSource& source, std::shared_ptr<const std::vector<std::uint8_t>> manifest);

  std::uint32_t version() const { return version_; }
  const AnyManifest& manifest() const { return *manifest_; }
  const DocumentFacts& manifest_document() const { return manifest_document_; }
  std::optional<ObjectRef> boot() const;

  // Every namespace, each once: version 1 ascending, version 2 in the
  // manifest's order, less those whose catalog URL an earlier one already
  // uses.
  const std::vector<std::string>& namespaces() const { return namespaces_; }
  // Fails (EXIT_PROBLEMS), naming the namespaces there are, when
  // `namespace_` is not one of namespaces().
  Result<void> require_namespace(std::string_view namespace_) const;
  // What the manifest alone shows to be wrong.
  const std::vector<DocumentProblem>& manifest_problems() const { return manifest_problems_; }

  // From now on, a catalog is used only when its URL is among `pins`
  // (ascending by URL, as a trusted signature gives them) with the size and
  // SHA-256 of its bytes; otherwise files() fails before decoding an entry.
  void pin_catalogs(std::vector<DocumentFacts> pins) { pins_ = std::move(pins); }
  // From now on, catalogs are read from `source` (which must outlive the
  // reader): a mirror that has just placed the catalogs it was read from.
  void read_catalogs_from(const DocumentSource& source) { source_ = &source; }
  // The pin of the catalog at `url`, if catalogs are pinned and it is one.
  const DocumentFacts* catalog_pin(std::string_view url) const;

  // The files of `namespace_` (one of namespaces(), or any other, which has
  // none).  Version 2 reads its catalog: this is the only reading after
  // open().  Problems of the catalog that still leave it usable are appended
  // to `problems`; `catalog` receives the document's facts.
  Result<NamespaceFiles> files(std::string_view namespace_, std::vector<DocumentProblem>& problems,
                               std::optional<DocumentFacts>* catalog = nullptr) const;

 private:
  DistributionReader(const DocumentSource& source, std::unique_ptr<const AnyManifest> manifest);
  // Groups the version-1 entries (ascending by key, each key once).
  void index_version1();
  void index_version2(const ManifestV2& manifest);

  const DocumentSource* source_;
  std::unique_ptr<const AnyManifest> manifest_;  // on the heap: files point into it
  std::uint32_t version_ = 0;
  DocumentFacts manifest_document_;
  std::vector<std::string> namespaces_;
  std::vector<DocumentProblem> manifest_problems_;
  // Version 1: the text the entries view, when the reader keeps it; the
  // entries; the canonical keys of each namespace, in namespace order.
  std::shared_ptr<const std::vector<std::uint8_t>> text_;
  std::deque<V1Shard> v1_shards_;
  std::deque<std::string> v1_unescaped_;
  std::vector<std::vector<std::pair<std::uint32_t, const V1Shard*>>> v1_files_;
  std::optional<std::vector<DocumentFacts>> pins_;
};

}  // namespace mirrowpine_manifest::tool
