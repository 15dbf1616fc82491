// The catalogs of the release a store serves, as a push plans against them.
// The plan reads each catalog twice, one at a time, and a request to a store
// costs far more than reading a local file: the push fetches them all at
// once into local copies first, and the plan reads those.  The copies are
// files, so memory stays what the plan itself needs.  A catalog without a
// copy (its fetch failed) is read from the store, which then tells why.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

class HeldCatalogs final : public DocumentSource {
 public:
  explicit HeldCatalogs(const DocumentSource& store) : store_(store) {}

  // From now on `url` is read from `copy`, a whole copy of the store's.
  void add(std::string url, std::filesystem::path copy) {
    copies_.insert_or_assign(std::move(url), std::move(copy));
  }

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override;
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override;
  std::string describe(std::string_view url) const override { return store_.describe(url); }

 private:
  const std::filesystem::path* copy_of(std::string_view url) const;

  const DocumentSource& store_;
  std::map<std::string, std::filesystem::path, std::less<>> copies_;
};

}  // namespace mirrowpine_manifest::tool
