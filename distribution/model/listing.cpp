// Reading a distribution's manifest and, one at a time, its namespaces.
#include "model/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mirrowpine_manifest/catalog_decoder.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <mirrowpine_manifest/url_template.hpp>
#include <set>
#include <tuple>
#include <variant>

#include "base/text.hpp"
#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t TRUNCATED_DIGEST_CHARS = 32;

Result<AnyManifest> decode_manifest(const DocumentSource& source,
                                    std::span<const std::uint8_t> bytes) {
  auto manifest = decode_manifest_text(as_text(bytes));
  if (!manifest) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: {}", source.describe(MANIFEST_NAME), manifest.error()));
  }
  return std::move(*manifest);
}

// The entries a lookup can find: of equal file ids (adjacent, as a catalog
// keeps them in order) the last one.  Each repetition is a problem of the
// catalog at `url`, which messages name `where`.
void drop_repeated_ids(std::vector<CatalogEntry>& entries, std::string_view namespace_,
                       const std::string& url, const std::string& where,
                       std::vector<DocumentProblem>& problems) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].file_id == entries[i].file_id) {
      problems.push_back({distribution::FindingKind::repeated_file_id, url,
                          format_shard_key(namespace_, entries[i].file_id),
                          fmt::format("{}: file id {} is listed more than once", where,
                                      file_id_hex(entries[i].file_id))});
      entries[kept - 1] = entries[i];
    } else {
      entries[kept++] = entries[i];
    }
  }
  entries.resize(kept);
}

// A catalog fed to the decoder as its pieces arrive, and hashed when its
// facts are wanted or it is pinned.  A pinned catalog of another size is
// refused before a byte of it is decoded.  Each `begin` starts over.
struct CatalogReading {
  std::optional<CatalogDecoder> decoder;
  std::optional<Sha256> hasher;
  std::optional<Sha256Digest> digest;  // once the catalog is whole
  std::uint64_t length = 0;
  const DocumentFacts* pin = nullptr;
  std::string where;  // how messages name the catalog

  // The digest of what was read, taken once; refused when a pin gives another.
  Result<void> check_whole() {
    if (!digest) digest = hasher ? hasher->finish() : Sha256Digest{};
    if (pin == nullptr || *digest == pin->digest) return {};
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: refused: the catalog's SHA-256 is {}, but the trusted signature "
                            "pins {}",
                            where, hex_lower(*digest), hex_lower(pin->digest)));
  }

  DocumentPieces pieces() {
    return {[this](std::uint64_t size) -> Result<void> {
              length = size;
              if (pin != nullptr && size != pin->size) {
                return fail(EXIT_BAD_INPUT,
                            fmt::format("{}: refused: the catalog is {} bytes, but the trusted "
                                        "signature pins {}",
                                        where, size, pin->size));
              }
              decoder.emplace(size);
              if (hasher) hasher.emplace();
              digest.reset();
              return {};
            },
            [this](std::span<const std::uint8_t> piece) -> Result<void> {
              decoder->feed(piece);
              if (hasher) hasher->update(piece);
              return {};
            },
            [this] { return check_whole(); }};
  }
};

}  // namespace

Result<void> DocumentSource::read_document_pieces(std::string_view url,
                                                  const DocumentPieces& into) const {
  auto bytes = read_document(url);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto begun = into.begin(bytes->size()); !begun) return begun;
  return into.piece(*bytes);
}

Result<std::vector<std::uint8_t>> DocumentSource::read_capped_document(
    std::string_view url, std::uint64_t max_bytes) const {
  auto bytes = read_document(url);
  if (bytes && bytes->size() > max_bytes) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes, more than the {} allowed",
                                            describe(url), bytes->size(), max_bytes));
  }
  return bytes;
}

std::expected<AnyManifest, std::string> decode_manifest_text(std::string_view text) {
  auto manifest = read_manifest(text);
  if (manifest) return std::move(*manifest);
  return std::unexpected(manifest.error().to_string());
}

std::vector<std::string> catalog_urls_of(const AnyManifest& manifest) {
  std::vector<std::string> urls;
  if (const auto* v2 = std::get_if<ManifestV2>(&manifest)) {
    for (const std::string& namespace_ : v2->namespaces)
      urls.push_back(v2->catalog_url_or_default(namespace_));
  }
  std::ranges::sort(urls);
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  return urls;
}

std::string truncated_digest_text(const CatalogEntry& entry) {
  return hex_lower(entry.sha256_truncated);
}

bool same_content(const ObjectRef& a, const ObjectRef& b) {
  if (a.size != b.size) return false;
  if (!a.truncated && !b.truncated) return a.digest == b.digest;
  return a.digest.substr(0, TRUNCATED_DIGEST_CHARS) == b.digest.substr(0, TRUNCATED_DIGEST_CHARS);
}

NamespaceFiles::NamespaceFiles(std::string namespace_,
                               std::vector<std::pair<std::uint32_t, const V1Shard*>> entries)
    : namespace_(std::move(namespace_)), v1_(std::move(entries)) {}

NamespaceFiles::NamespaceFiles(std::string namespace_, std::vector<CatalogEntry> entries,
                               const std::string* shard_url_template)
    : namespace_(std::move(namespace_)),
      v2_(std::move(entries)),
      shard_url_template_(shard_url_template) {}

ObjectRef NamespaceFiles::object(std::size_t i) const {
  if (is_v1()) {
    const V1Shard& entry = *v1_[i].second;
    return {std::string(entry.url), entry.size, std::string(entry.sha256), false};
  }
  const CatalogEntry& entry = v2_[i];
  std::string digest = truncated_digest_text(entry);
  std::string url =
      render_shard_url_full(*shard_url_template_, ShardKeyView{namespace_, entry.file_id}, digest);
  return {std::move(url), entry.size, std::move(digest), true};
}

bool NamespaceFiles::has_digest(std::size_t i, const Sha256Digest& digest) const {
  if (is_v1()) return v1_[i].second->sha256 == hex_lower(digest);
  const auto& truncated = v2_[i].sha256_truncated;
  return std::equal(truncated.begin(), truncated.end(), digest.begin());
}

std::vector<std::uint32_t> NamespaceFiles::object_order() const {
  std::vector<std::uint32_t> order(size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  if (is_v1()) {
    // Ties keep their order through the index in the key (stable_sort's
    // buffer does not build with clang and this standard library).
    std::ranges::sort(order, {}, [&](std::uint32_t i) { return std::tuple(stored_url(i), i); });
  } else if (shard_url_template_->find("{file_id_hex}") == std::string::npos) {
    // The URL then depends on the digest alone (the namespace is fixed), so
    // equal digests give equal URLs.  With the file id in it, every URL of
    // the catalog differs, the ids being distinct.
    std::ranges::sort(order, {},
                      [&](std::uint32_t i) { return std::tuple(v2_[i].sha256_truncated, i); });
  }
  return order;
}

std::optional<std::size_t> NamespaceFiles::find(std::uint32_t file_id) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (this->file_id(middle) < file_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == size() || this->file_id(low) != file_id) return std::nullopt;
  return low;
}

std::string NamespaceFiles::key_text(std::size_t i) const {
  return format_shard_key(namespace_, file_id(i));
}

DistributionReader::DistributionReader(const DocumentSource& source,
                                       std::unique_ptr<const AnyManifest> manifest)
    : source_(&source), manifest_(std::move(manifest)) {}

Result<DistributionReader> DistributionReader::open(const DocumentSource& source) {
  auto bytes = source.read_document(MANIFEST_NAME);
  if (!bytes) return std::unexpected(bytes.error());
  return from_bytes(source, *bytes);
}

Result<DistributionReader> DistributionReader::from_bytes(const DocumentSource& source,
                                                          std::span<const std::uint8_t> bytes) {
  auto manifest = decode_manifest(source, bytes);
  if (!manifest) return std::unexpected(manifest.error());
  DistributionReader reader(source, std::make_unique<const AnyManifest>(std::move(*manifest)));
  reader.manifest_document_ = {std::string(MANIFEST_NAME), bytes.size(), sha256(bytes)};
  if (const auto* v1 = std::get_if<Manifest>(reader.manifest_.get())) {
    for (const auto& [key, entry] : v1->shards)
      reader.v1_shards_.push_back({key, entry.sha256, entry.url, entry.size});
    reader.index_version1();
  } else {
    reader.index_version2(std::get<ManifestV2>(*reader.manifest_));
  }
  return reader;
}

Result<DistributionReader> DistributionReader::from_text(
    const DocumentSource& source, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const std::string_view text = as_text(*bytes);
  const auto probe = ManifestVersionProbe::from_json(text);
  std::optional<V1Index> index;
  if (probe && probe->version == 1) index = read_v1_index(text);
  // Refused, of version 2, or not taken on: the format library reads it.
  if (!index) return from_bytes(source, *bytes);
  DistributionReader reader(source, std::make_unique<const AnyManifest>(std::move(index->header)));
  reader.manifest_document_ = {std::string(MANIFEST_NAME), bytes->size(), sha256(*bytes)};
  reader.text_ = std::move(bytes);
  reader.v1_shards_ = std::move(index->shards);
  reader.v1_unescaped_ = std::move(index->unescaped);
  reader.index_version1();
  return reader;
}

void DistributionReader::index_version1() {
  version_ = std::get<Manifest>(*manifest_).version;
  std::map<std::string, std::vector<std::pair<std::uint32_t, const V1Shard*>>> by_namespace;
  for (const V1Shard& entry : v1_shards_) {
    const std::string_view key = entry.key;
    auto parsed = parse_shard_key(key);
    if (!parsed || format_shard_key(parsed->namespace_, parsed->file_id) != key) {
      manifest_problems_.push_back(
          {distribution::FindingKind::noncanonical_key, std::string(MANIFEST_NAME), {},
           fmt::format("{}: shard key {} is not in canonical form, so no client finds it",
                       source_->describe(MANIFEST_NAME), key)});
      continue;
    }
    by_namespace[parsed->namespace_].emplace_back(parsed->file_id, &entry);
  }
  for (auto& [namespace_, files] : by_namespace) {
    std::ranges::sort(files, {}, &std::pair<std::uint32_t, const V1Shard*>::first);
    namespaces_.push_back(namespace_);
    v1_files_.push_back(std::move(files));
  }
}

void DistributionReader::index_version2(const ManifestV2& manifest) {
  version_ = manifest.version;
  std::set<std::string_view> seen;
  std::map<std::string, std::string_view> catalog_owner;
  for (const std::string& namespace_ : manifest.namespaces) {
    const std::string where = source_->describe(MANIFEST_NAME);
    if (!seen.insert(namespace_).second) {
      manifest_problems_.push_back(
          {distribution::FindingKind::repeated_namespace, std::string(MANIFEST_NAME), {},
           fmt::format("{}: namespace {} is listed more than once", where, namespace_)});
      continue;
    }
    std::string url = manifest.catalog_url_or_default(namespace_);
    auto [owner, first] = catalog_owner.try_emplace(url, namespace_);
    if (!first) {
      manifest_problems_.push_back(
          {distribution::FindingKind::shared_catalog, std::string(MANIFEST_NAME), {},
           fmt::format("{}: namespaces {} and {} share the catalog URL {}, which can describe "
                       "only one",
                       where, owner->second, namespace_, url)});
      continue;
    }
    namespaces_.push_back(namespace_);
  }
}

std::optional<ObjectRef> DistributionReader::boot() const {
  return std::visit(
      [](const auto& record) -> std::optional<ObjectRef> {
        if (record.boot_pack.url.empty()) return std::nullopt;
        return ObjectRef{record.boot_pack.url, record.boot_pack.size, record.boot_pack.sha256,
                         false};
      },
      *manifest_);
}

Result<void> DistributionReader::require_namespace(std::string_view namespace_) const {
  if (std::ranges::find(namespaces_, namespace_) != namespaces_.end()) return {};
  std::string list;
  for (const std::string& known : namespaces_) list += (list.empty() ? "" : ", ") + known;
  return fail(EXIT_PROBLEMS, fmt::format("{}: no namespace {} in the distribution (it has: {})",
                                         source_->describe(MANIFEST_NAME), namespace_,
                                         list.empty() ? "none" : list));
}

const DocumentFacts* DistributionReader::catalog_pin(std::string_view url) const {
  if (!pins_) return nullptr;
  const auto pin = std::ranges::lower_bound(*pins_, url, {}, &DocumentFacts::url);
  return pin != pins_->end() && pin->url == url ? &*pin : nullptr;
}

Result<NamespaceFiles> DistributionReader::files(std::string_view namespace_,
                                                 std::vector<DocumentProblem>& problems,
                                                 std::optional<DocumentFacts>* catalog) const {
  const auto known = std::ranges::find(namespaces_, namespace_);
  if (std::holds_alternative<Manifest>(*manifest_)) {
    if (known == namespaces_.end()) return NamespaceFiles(std::string(namespace_), {});
    return NamespaceFiles(std::string(namespace_), v1_files_[known - namespaces_.begin()]);
  }
  const auto& manifest = std::get<ManifestV2>(*manifest_);
  if (known == namespaces_.end())
    return NamespaceFiles(std::string(namespace_), {}, &manifest.shard_url_template);
  const std::string url = manifest.catalog_url_or_default(namespace_);
  if (auto checked = check_document_url(url, source_->describe(MANIFEST_NAME)); !checked)
    return std::unexpected(checked.error());
  const std::string where = source_->describe(url);
  // In pieces where the source reads them so (a folder, an HTTP origin that
  // declares lengths), so that the document's bytes and its decoded entries
  // are never held together.
  CatalogReading reading;
  reading.where = where;
  if (pins_) {
    reading.pin = catalog_pin(url);
    if (reading.pin == nullptr)
      return fail(EXIT_BAD_INPUT, fmt::format("{}: refused: the trusted signature pins no catalog "
                                              "at this URL", where));
  }
  if (catalog != nullptr || reading.pin != nullptr) reading.hasher.emplace();
  if (auto read = source_->read_document_pieces(url, reading.pieces()); !read)
    return std::unexpected(read.error());
  // Sources that fetch check the whole as it ends; a folder's is checked here.
  if (auto checked = reading.check_whole(); !checked) return std::unexpected(checked.error());
  const Sha256Digest digest = *reading.digest;
  auto decoded = std::move(*reading.decoder).finish(namespace_);
  if (!decoded) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: damaged catalog of namespace {}: {}", where,
                                            namespace_, decoded.error().to_string()));
  }
  // A catalog the decoder accepts is of its one format version.
  if (CATALOG_VERSION != manifest.catalog_version) {
    problems.push_back({distribution::FindingKind::catalog_version, url, {},
                        fmt::format("{}: catalog format version {}, but the manifest says {}",
                                    where, CATALOG_VERSION, manifest.catalog_version)});
  }
  if (catalog != nullptr) *catalog = DocumentFacts{url, reading.length, digest};
  drop_repeated_ids(decoded->entries, namespace_, url, where, problems);
  return NamespaceFiles(std::string(namespace_), std::move(decoded->entries),
                        &manifest.shard_url_template);
}

}  // namespace mirrowpine_manifest::tool
