// A place that names one manifest of a distribution: the current one, or an
// entry of the history the distribution keeps (model/layout.hpp), whose
// catalogs and objects are found beneath the same distribution.
//
//   PLACE                          PLACE's current manifest
//   PLACE@N                        entry N of PLACE's history (N from 1)
//   PLACE/manifests/NNNNNNNN.json  the same entry, named by its path or URL
//
// PLACE is anything open_origin takes.  A folder whose name ends in '@'
// and digits is given with a trailing '/'.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

struct ManifestPlace {
  std::string origin;                               // what open_origin opens
  std::string manifest_url = std::string(MANIFEST_NAME);  // relative to it
  bool history() const { return manifest_url != MANIFEST_NAME; }
};

// The place `text` names; a history number of 0 or of more digits than an
// entry's name holds is refused.
Result<ManifestPlace> read_manifest_place(std::string_view text);

// The documents of a distribution as a client of one of its manifests reads
// them: the manifest at `manifest_url` stands in for MANIFEST_NAME, and
// every other document is the distribution's own.
class ManifestAt final : public DocumentSource {
 public:
  ManifestAt(const DocumentSource& documents, std::string manifest_url)
      : documents_(&documents), manifest_url_(std::move(manifest_url)) {}

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override;
  Result<std::vector<std::uint8_t>> read_capped_document(std::string_view url,
                                                         std::uint64_t max_bytes) const override;
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override;
  std::string describe(std::string_view url) const override;

 private:
  std::string_view mapped(std::string_view url) const {
    return url == MANIFEST_NAME ? std::string_view(manifest_url_) : url;
  }

  const DocumentSource* documents_;
  std::string manifest_url_;
};

// An origin opened at one of its manifests.
struct OpenedPlace {
  ManifestPlace place;
  std::unique_ptr<Origin> origin;
  std::unique_ptr<ManifestAt> documents;  // reads through `origin`
};

Result<OpenedPlace> open_manifest_place(ManifestPlace place,
                                        const transfer::FetchSettings& settings);
// read_manifest_place, then the same.
Result<OpenedPlace> open_manifest_place(std::string_view text,
                                        const transfer::FetchSettings& settings);

}  // namespace mirrowpine_manifest::tool
