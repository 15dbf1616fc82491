// A distribution folder on this machine: the manifest at its root
// (MANIFEST_NAME), the catalogs of a version-2 manifest and the objects that
// either version describes, each at its checked relative URL, opened beneath
// the folder (io/folder.hpp).
#pragma once

#include <filesystem>
#include <mirrowpine_manifest/version_probe.hpp>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

class FolderSource final : public DocumentSource {
 public:
  // Opens the distribution folder the user named.
  static Result<FolderSource> open(const std::filesystem::path& path);
  explicit FolderSource(Folder folder) : folder_(std::move(folder)) {}

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override;
  // Refuses a larger file before reading it.
  Result<std::vector<std::uint8_t>> read_capped_document(std::string_view url,
                                                         std::uint64_t max_bytes) const override;
  // Read in pieces of at most 1 MiB, never whole.
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override;
  std::string describe(std::string_view url) const override;

  // SHA-256 and size of the object at `url`, hashed only when its size is
  // `expected_size`.
  Result<FileDigest> check_object(std::string_view url, std::uint64_t expected_size) const;

  const Folder& folder() const { return folder_; }

 private:
  Folder folder_;
};

// The manifest in the file at `path`, of version 1 or 2.
Result<AnyManifest> load_manifest_file(const std::filesystem::path& path);

}  // namespace mirrowpine_manifest::tool
