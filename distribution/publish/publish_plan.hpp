// What publish writes, worked out before anything is written: every object
// under its URL, the catalogs (version 2) and the manifest, as bytes.
//
// A catalog entry holds the first 16 bytes of its object's SHA-256 digest,
// and version-2 object URLs are rendered from the text of those 16 bytes
// (url_digest_text).  Templates are checked for placeholders they cannot
// hold, every URL is checked as a reader would check it and for names the
// file system cannot hold, each object is stored once however many files
// share its URL, and two different contents that would land on one URL (or
// a URL that another one needs as a folder) are refused.
//
// With a content-addressed shard template and no catalog template, the
// catalogs are content-addressed too: they go to a folder named by the
// digest of all of them, catalogs/<32 hex>/{namespace_slug}.bin, so a
// republish never replaces a catalog a previous manifest refers to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mirrowpine_manifest/manifest.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"
#include "publish/source_tree.hpp"

namespace mirrowpine_manifest::tool {

struct PublishSettings {
  int format = 2;
  std::string shard_url_template;
  std::optional<std::string> catalog_url_template;  // version 2 only
  SourceMeta source;
  std::string generated_at;
  std::optional<std::filesystem::path> boot_archive;
  std::vector<std::string> boot_covers;  // canonical shard key texts, version 1 only
  std::size_t name_max = 255;            // longest file name OUT's file system takes
};

// Why a shard or catalog template cannot be used (an unknown placeholder, or
// one a catalog URL cannot hold), or an empty string.
std::string shard_template_refusal(std::string_view url_template);
std::string catalog_template_refusal(std::string_view url_template);

// The URL of the object holding `source`, whose digest text (url_digest_text)
// is `digest_text`.
std::string object_url(const PublishSettings& settings, const SourceFile& source,
                       std::string_view digest_text);

struct HashedFile {
  FileDigest content;
  std::optional<std::string> staged;  // a copy already in OUT, if one was made while hashing
};

struct PlannedObject {
  std::string url;
  // The file's path: a source file's, or the boot archive's, viewed in the
  // sources and settings the plan was made from, which must outlive it.
  std::string_view source;
  FileDigest content;
  std::optional<std::string> staged;
};

struct PlannedDocument {
  std::string url;
  std::vector<std::uint8_t> bytes;
};

struct PublishPlan {
  std::vector<PlannedObject> objects;     // one per URL, ascending by URL
  std::vector<PlannedDocument> catalogs;  // version 2, one per namespace
  PlannedDocument manifest;
  std::optional<PlannedDocument> signature;  // written before the manifest, when signed
  std::vector<PlannedDocument> roots;        // the chain of roots, before the signature
  bool remove_signature = false;  // an unsigned publish removes the signature in place first
  bool objects_by_content = false;  // the shard template holds {sha256}
  std::size_t file_count = 0;
  std::size_t namespace_count = 0;
};

// Fails when the URL of some file's object, rendered with a digest text of
// the right length, or of some catalog would have a name longer than the file
// system takes: the check plan_publish makes, made before anything is read.
Result<void> check_name_lengths(const std::vector<SourceFile>& sources,
                                const PublishSettings& settings);

// `files[i]` is the hashed content of `sources[i]`; `boot` that of the boot
// archive when the settings name one.  The staged paths of the objects
// planned are moved into the plan, so that each is held once.
Result<PublishPlan> plan_publish(const std::vector<SourceFile>& sources,
                                 std::vector<HashedFile>& files,
                                 std::optional<HashedFile>& boot,
                                 const PublishSettings& settings);

}  // namespace mirrowpine_manifest::tool
