// Reading a distribution folder on this machine.
#include "model/distribution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/safe_url.hpp"

namespace mirrowpine_manifest::tool {

// Serves the documents and objects of a distribution through one Folder handle: open makes the
// source, and each read checks its URL before the folder is touched. Failures come back as the
// error of the Result. load_manifest_file stands apart, decoding one manifest at a path of its own
// with no folder involved.
Result<FolderSource> FolderSource::open(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) {
    return fail(EXIT_USAGE, fmt::format("{} is a file: give the folder that holds {}",
                                        path.string(), MANIFEST_NAME));
  }
  // A missing path gets here too: is_regular_file with an error code returns false instead of
  // throwing, which leaves the failure to Folder::open.
  auto folder = Folder::open(path);
  if (!folder) return std::unexpected(folder.error());
  return FolderSource(std::move(*folder));
}

Result<std::vector<std::uint8_t>> FolderSource::read_document(std::string_view url) const {
  if (auto checked = check_url(url, describe(MANIFEST_NAME)); !checked)
    return std::unexpected(checked.error());
  return folder_.read_document(url);
}

Result<std::vector<std::uint8_t>> FolderSource::read_capped_document(
    std::string_view url, std::uint64_t max_bytes) const {
  if (auto checked = check_url(url, describe(MANIFEST_NAME)); !checked)
    return std::unexpected(checked.error());
  // A caller can lower the limit but not raise it past MAX_DOCUMENT_BYTES.
  return folder_.read_document(url, std::min(max_bytes, MAX_DOCUMENT_BYTES));
}

Result<void> FolderSource::read_document_pieces(std::string_view url,
                                                const DocumentPieces& into) const {
  if (auto checked = check_url(url, describe(MANIFEST_NAME)); !checked)
    return std::unexpected(checked.error());
  return folder_.read_document_pieces(url, into);
}

std::string FolderSource::describe(std::string_view url) const { return folder_.describe(url); }

Result<FileDigest> FolderSource::check_object(std::string_view url,
                                              std::uint64_t expected_size) const {
  if (auto checked = check_document_url(url, describe(MANIFEST_NAME)); !checked)
    return std::unexpected(checked.error());
  auto found = folder_.hash_file(url, expected_size);
  if (!found) return std::unexpected(found.error());
  // A differing size is a result, not an error: with 100 bytes expected and 90 found, the caller
  // gets size 90, a blank digest and false, so the flag must be tested before the digest is used.
  if (!found->digest) return FileDigest{{}, found->size, false};
  return FileDigest{*found->digest, found->size, true};
}

Result<AnyManifest> load_manifest_file(const std::filesystem::path& path) {
  auto bytes = read_user_document(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = decode_manifest_text(as_text(*bytes));
  if (!manifest) {
    // Only a decoding failure becomes EXIT_BAD_INPUT with the path in front; a failed read keeps
    // its own error.
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {}", path.string(), manifest.error()));
  }
  return std::move(*manifest);
}

}  // namespace mirrowpine_manifest::tool
