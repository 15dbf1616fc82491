// Catalogs of a store's release read from local copies.
#include "sync/store_held_catalogs.hpp"

#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

// Serves a document from its local copy when one was added for that exact URL, and from the store
// otherwise. Both read methods leave that choice to copy_of(), whose null means no copy and whose
// pointer leads into the map itself.
const std::filesystem::path* HeldCatalogs::copy_of(std::string_view url) const {
  const auto found = copies_.find(url);
  return found == copies_.end() ? nullptr : &found->second;
}

Result<std::vector<std::uint8_t>> HeldCatalogs::read_document(std::string_view url) const {
  const std::filesystem::path* copy = copy_of(url);
  if (copy == nullptr) return store_.read_document(url);
  auto file = open_user_file(*copy);
  // A copy that cannot be opened fails the read; the store is not asked in its place.
  if (!file) return std::unexpected(file.error());
  return read_all(*file);
}

Result<void> HeldCatalogs::read_document_pieces(std::string_view url,
                                                const DocumentPieces& into) const {
  const std::filesystem::path* copy = copy_of(url);
  if (copy == nullptr) return store_.read_document_pieces(url, into);
  auto file = open_user_file(*copy);
  if (!file) return std::unexpected(file.error());
  return read_in_pieces(*file, into);
}

}  // namespace mirrowpine_manifest::tool
