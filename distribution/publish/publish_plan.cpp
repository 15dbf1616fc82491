// Working out the objects, catalogs and manifest of a publish.
#include "publish/publish_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/digest.hpp>
#include <mirrowpine_manifest/manifest_v2.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <mirrowpine_manifest/url_template.hpp>
#include <utility>
#include <variant>

#include "model/distribution.hpp"
#include "base/text.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t TEMPORARY_SUFFIX_BYTES = 16;  // ".", ".tmp-" and a pid

// Why some segment of `url` is longer than the file system takes, once the
// temporary name's additions are counted, or an empty string.
std::string name_length_refusal(std::string_view url, std::size_t name_max) {
  for (std::size_t start = 0; start <= url.size();) {
    const std::size_t slash = std::min(url.find('/', start), url.size());
    if (slash - start + TEMPORARY_SUFFIX_BYTES > name_max) {
      return fmt::format("its name {} is longer than the {} bytes the file system takes less {} "
                         "for the temporary name",
                         url.substr(start, slash - start), name_max,
                         TEMPORARY_SUFFIX_BYTES);
    }
    start = slash + 1;
  }
  return {};
}

// The placeholders of `url_template` not in `allowed`, each named once.
std::string placeholder_refusal(std::string_view url_template,
                                std::initializer_list<std::string_view> allowed,
                                std::string_view kind) {
  for (std::size_t open = url_template.find('{'); open != std::string_view::npos;
       open = url_template.find('{', open + 1)) {
    const std::size_t close = url_template.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = url_template.substr(open, close - open + 1);
    const bool word = std::ranges::all_of(name.substr(1, name.size() - 2), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!word || name.size() == 2 || std::ranges::find(allowed, name) != allowed.end()) continue;
    return fmt::format("the {} template {} holds the unknown placeholder {}", kind,
                       url_template, name);
  }
  return {};
}

bool same_content(const FileDigest& a, const FileDigest& b) {
  return a.size == b.size && a.digest == b.digest;
}

std::string owner_of(const SourceFile& source) {
  return fmt::format("{} ({})", format_shard_key(source.namespace_, source.file_id),
                     source.path);
}

// What claims a URL: a source file, or something named in words (the boot
// archive, a catalog, the manifest).  Put in words only when a message needs
// it, so that claiming the URLs of many files formats nothing.
using Owner = std::variant<const SourceFile*, const std::string*>;

std::string owner_text(const Owner& owner) {
  if (const auto* source = std::get_if<const SourceFile*>(&owner)) return owner_of(**source);
  return *std::get<const std::string*>(owner);
}

// Every URL publish writes, with what claimed it, so that no two different
// things land on one path and no path is needed both as a file and a folder.
// The registry views the URLs, the owners and the contents it is given, which
// must outlive it, so that a claim costs no copy of its URL.
class UrlRegistry {
 public:
  // `expected` is about how many URLs will be claimed.
  UrlRegistry(std::size_t name_max, std::size_t expected) : name_max_(name_max) {
    claims_.reserve(expected);
  }

  // Claims `url` for an object; false when an object with the same content
  // already holds it (the object is then stored once).
  Result<bool> claim_object(std::string_view url, Owner owner, const FileDigest& content) {
    if (auto checked = check(url, owner); !checked) return std::unexpected(checked.error());
    auto [claim, inserted] = claims_.try_emplace(url, Claim{owner, &content});
    if (inserted) return true;
    if (claim->second.content && same_content(*claim->second.content, content)) return false;
    return collision(url, claim->second.owner, owner);
  }

  // The same, for an object named in words (the boot archive).
  Result<bool> claim_object(std::string_view url, std::string owner, const FileDigest& content) {
    return claim_object(url, &owners_.emplace_back(std::move(owner)), content);
  }

  Result<void> claim_document(std::string_view url, std::string owner) {
    const Owner named = &owners_.emplace_back(std::move(owner));
    if (auto checked = check(url, named); !checked) return checked;
    auto [claim, inserted] = claims_.try_emplace(url, Claim{named, nullptr});
    if (!inserted) return collision(url, claim->second.owner, named);
    return {};
  }

  // Fails when one URL is a folder on the path of another; the message names
  // the first such URL in order.
  Result<void> check_folders() const {
    const std::pair<const std::string_view, Claim>* first = nullptr;
    const std::pair<const std::string_view, Claim>* folder_of_first = nullptr;
    for (const auto& claim : claims_) {
      const std::string_view url = claim.first;
      if (first && url >= first->first) continue;
      for (std::size_t slash = url.find('/'); slash != std::string_view::npos;
           slash = url.find('/', slash + 1)) {
        auto folder = claims_.find(url.substr(0, slash));
        if (folder == claims_.end()) continue;
        first = &claim;
        folder_of_first = &*folder;
        break;
      }
    }
    if (!first) return {};
    return fail(EXIT_BAD_INPUT,
                fmt::format("{} would be written at {}, which {} needs as a folder",
                            owner_text(folder_of_first->second.owner), folder_of_first->first,
                            owner_text(first->second.owner)));
  }

 private:
  struct Claim {
    Owner owner;
    const FileDigest* content;  // none for catalogs and the manifest
  };

  Result<void> check(std::string_view url, const Owner& owner) const {
    // The manifest is the one name of the tool's own that a plan claims.
    std::string reason = url == MANIFEST_NAME ? std::string() : document_url_refusal(url);
    if (reason.empty()) reason = name_length_refusal(url, name_max_);
    if (!reason.empty()) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: its URL {} is refused: {}", owner_text(owner), url, reason));
    }
    return {};
  }

  static std::unexpected<ToolError> collision(std::string_view url, const Owner& first,
                                              const Owner& second) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{} and {} would both be written at {} with different content",
                            owner_text(first), owner_text(second), url));
  }

  std::size_t name_max_;
  std::deque<std::string> owners_;  // the owners named in words
  std::unordered_map<std::string_view, Claim> claims_;
};

// Claims every file's object URL and adds each new object to the plan.
// Returns each file's digest text and URL for a version-1 manifest, which
// names them; a version-2 plan keeps none.
Result<std::vector<std::pair<std::string, std::string>>> place_objects(
    const std::vector<SourceFile>& sources, std::vector<HashedFile>& files,
    const PublishSettings& settings, UrlRegistry& registry, PublishPlan& plan) {
  std::vector<std::pair<std::string, std::string>> placed;
  if (settings.format == 1) placed.reserve(sources.size());
  plan.objects.reserve(sources.size() + 1);  // and the boot archive
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& source = sources[i];
    std::string digest = url_digest_text(settings.format, files[i].content.digest);
    // The registry views the URL where the plan keeps it: the object goes in
    // first, and out again when another holds its URL already.
    PlannedObject& object =
        plan.objects.emplace_back(object_url(settings, source, digest), source.path, files[i].content);
    auto claimed = registry.claim_object(object.url, &source, files[i].content);
    if (!claimed) return std::unexpected(claimed.error());
    if (settings.format == 1) placed.emplace_back(std::move(digest), object.url);
    if (*claimed) {
      object.staged = std::move(files[i].staged);
    } else {
      plan.objects.pop_back();
    }
  }
  return placed;
}

// The boot archive's object, claimed under its file name.
Result<BootPack> place_boot_archive(std::optional<HashedFile>& boot,
                                    const std::optional<std::filesystem::path>& path,
                                    UrlRegistry& registry, PublishPlan& plan) {
  if (!boot || !path) return BootPack{};
  const std::string url = path->filename().string();
  PlannedObject& object = plan.objects.emplace_back(url, path->native(), boot->content);
  auto claimed = registry.claim_object(
      object.url, fmt::format("the boot archive ({})", path->string()), boot->content);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed) {
    object.staged = std::move(boot->staged);
  } else {
    plan.objects.pop_back();
  }
  return BootPack{url, boot->content.size, hex_lower(boot->content.digest), {}};
}

std::size_t count_namespaces(const std::vector<SourceFile>& sources) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i == 0 || sources[i].namespace_ != sources[i - 1].namespace_) ++count;
  }
  return count;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Manifest version1_manifest(const std::vector<SourceFile>& sources,
                           const std::vector<std::pair<std::string, std::string>>& placed,
                           const std::vector<HashedFile>& files, BootPack boot,
                           const PublishSettings& settings) {
  Manifest manifest{1, settings.generated_at, settings.source, std::move(boot), {}};
  manifest.boot_pack.covers = settings.boot_covers;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    manifest.shards.emplace(format_shard_key(sources[i].namespace_, sources[i].file_id),
                            ShardEntry{placed[i].first, files[i].content.size, placed[i].second});
  }
  return manifest;
}

ManifestV2 version2_manifest(const std::vector<SourceFile>& sources, const BootPack& boot,
                             const PublishSettings& settings) {
  ManifestV2 manifest{2,
                      settings.generated_at,
                      settings.source,
                      BootPackV2{boot.url, boot.size, boot.sha256},
                      CATALOG_VERSION,
                      {},
                      settings.shard_url_template,
                      settings.catalog_url_template};
  for (const SourceFile& source : sources) {
    if (manifest.namespaces.empty() || manifest.namespaces.back() != source.namespace_) {
      manifest.namespaces.push_back(source.namespace_);
    }
  }
  return manifest;
}

// One catalog per namespace, in the manifest's order; `sources` are ordered
// by namespace, then file id.
std::vector<std::vector<std::uint8_t>> catalog_bytes(const std::vector<SourceFile>& sources,
                                                     const std::vector<HashedFile>& files,
                                                     const ManifestV2& manifest) {
  std::vector<std::vector<std::uint8_t>> catalogs;
  std::size_t i = 0;
  for (const std::string& namespace_ : manifest.namespaces) {
    NamespaceCatalog catalog{namespace_, 0, {}};
    for (; i < sources.size() && sources[i].namespace_ == namespace_; ++i) {
      CatalogEntry entry{sources[i].file_id, {}, files[i].content.size};
      std::copy_n(files[i].content.digest.begin(), entry.sha256_truncated.size(),
                  entry.sha256_truncated.begin());
      catalog.entries.push_back(entry);
    }
    static_cast<void>(catalog.write_to(catalogs.emplace_back()));  // a vector sink never fails
  }
  return catalogs;
}

// catalogs/<digest of every namespace and catalog>/{namespace_slug}.bin
std::string content_addressed_catalog_template(
    const ManifestV2& manifest, const std::vector<std::vector<std::uint8_t>>& catalogs) {
  Sha256 hasher;
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    const std::string header = fmt::format("{}\n{}\n", manifest.namespaces[i], catalogs[i].size());
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    hasher.update(catalogs[i]);
  }
  return fmt::format("catalogs/{}/{{namespace_slug}}.bin", url_digest_text(2, hasher.finish()));
}

// The catalogs are reserved for, so that the URLs the registry views stay
// where they are.
Result<void> plan_catalogs(std::vector<std::vector<std::uint8_t>> catalogs,
                           const ManifestV2& manifest, UrlRegistry& registry, PublishPlan& plan) {
  plan.catalogs.reserve(catalogs.size());
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    const std::string& namespace_ = manifest.namespaces[i];
    const PlannedDocument& document = plan.catalogs.emplace_back(
        manifest.catalog_url_or_default(namespace_), std::move(catalogs[i]));
    auto claimed = registry.claim_document(document.url,
                                           fmt::format("the catalog of {}", namespace_));
    if (!claimed) return claimed;
  }
  return {};
}

}  // namespace

std::string object_url(const PublishSettings& settings, const SourceFile& source,
                       std::string_view digest_text) {
  return render_shard_url_full(settings.shard_url_template,
                               ShardKeyView{source.namespace_, source.file_id}, digest_text);
}

std::string shard_template_refusal(std::string_view url_template) {
  return placeholder_refusal(
      url_template, {"{sha256_prefix2}", "{sha256}", "{namespace_slug}", "{file_id_hex}"}, "shard");
}

std::string catalog_template_refusal(std::string_view url_template) {
  std::string refusal = placeholder_refusal(url_template, {"{namespace_slug}"}, "catalog");
  if (refusal.empty()) return refusal;
  return refusal + " (a catalog URL can hold only {namespace_slug})";
}

Result<void> check_name_lengths(const std::vector<SourceFile>& sources,
                                const PublishSettings& settings) {
  const std::string digest = url_digest_text(settings.format, Sha256Digest{});
  // A content-addressed catalog folder has a digest's length too.
  const std::string catalog_template = settings.catalog_url_template.value_or(
      is_content_addressed(settings.shard_url_template)
          ? fmt::format("catalogs/{}/{{namespace_slug}}.bin", url_digest_text(2, Sha256Digest{}))
          : std::string(DEFAULT_CATALOG_URL_TEMPLATE));
  for (const SourceFile& source : sources) {
    std::string url = object_url(settings, source, digest);
    std::string refusal = name_length_refusal(url, settings.name_max);
    if (refusal.empty() && settings.format == 2) {
      url = render_catalog_url(catalog_template, source.namespace_);
      refusal = name_length_refusal(url, settings.name_max);
    }
    if (!refusal.empty())
      return fail(EXIT_BAD_INPUT, fmt::format("{}: its URL {} is refused: {}", owner_of(source), url, refusal));
  }
  return {};
}

Result<PublishPlan> plan_publish(const std::vector<SourceFile>& sources,
                                 std::vector<HashedFile>& files,
                                 std::optional<HashedFile>& boot,
                                 const PublishSettings& settings) {
  PublishPlan plan;
  plan.file_count = sources.size();
  plan.namespace_count = count_namespaces(sources);
  plan.objects_by_content = is_content_addressed(settings.shard_url_template);
  UrlRegistry registry(settings.name_max, sources.size() + 2);
  plan.manifest.url = std::string(MANIFEST_NAME);
  if (auto claimed = registry.claim_document(plan.manifest.url, "the manifest"); !claimed) {
    return std::unexpected(claimed.error());
  }
  auto placed = place_objects(sources, files, settings, registry, plan);
  if (!placed) return std::unexpected(placed.error());
  auto boot_pack = place_boot_archive(boot, settings.boot_archive, registry, plan);
  if (!boot_pack) return std::unexpected(boot_pack.error());

  if (settings.format == 1) {
    const Manifest manifest =
        version1_manifest(sources, *placed, files, std::move(*boot_pack), settings);
    plan.manifest.bytes = bytes_of(manifest.to_json());
  } else {
    ManifestV2 manifest = version2_manifest(sources, *boot_pack, settings);
    auto catalogs = catalog_bytes(sources, files, manifest);
    if (plan.objects_by_content && !manifest.catalog_url_template)
      manifest.catalog_url_template = content_addressed_catalog_template(manifest, catalogs);
    if (auto planned = plan_catalogs(std::move(catalogs), manifest, registry, plan); !planned) {
      return std::unexpected(planned.error());
    }
    plan.manifest.bytes = bytes_of(manifest.to_json());
  }
  if (auto folders = registry.check_folders(); !folders) return std::unexpected(folders.error());
  std::ranges::sort(plan.objects, {}, &PlannedObject::url);
  return plan;
}

}  // namespace mirrowpine_manifest::tool
