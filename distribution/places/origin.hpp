// Where a client reads a distribution from: an HTTP(S) origin through the
// transfer library, or a folder on this machine.  Both give the documents
// (DocumentSource) and fetch objects into sinks that check them.
#pragma once

#include "transfer/body_sink.hpp"
#include "transfer/fetcher.hpp"
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "model/distribution.hpp"
#include "model/listing.hpp"
#include "io/file_reading.hpp"
#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

class Origin {
 public:
  virtual ~Origin() = default;
  virtual const DocumentSource& documents() const = 0;
  // Fetches every transfer into its sink, which checks and keeps it.  A
  // transfer with `failure` set keeps its own failure, as the fetcher does.
  virtual Result<transfer::FetchReport> fetch_objects(
      std::span<const transfer::Transfer> transfers,
      const transfer::ProgressCallback& progress) const = 0;
  // Documents may come from any of the origin's mirrors from now on: the
  // caller checks them against trusted signatures, which pin every byte.
  // Until then they come from the first origin only.
  virtual void documents_from_any_origin() const {}
  // The document at `url`, unless the origin answers that the copy
  // `conditional` describes is current: none then.  An HTTP origin asks
  // conditionally and updates the validators; the others read the document.
  virtual Result<std::optional<std::vector<std::uint8_t>>> read_if_changed(
      std::string_view url, transfer::Conditional& conditional) const;
  // The folder of a folder origin; none for an HTTP or S3 one.
  virtual const FolderSource* folder() const { return nullptr; }
};

// The object at `url` of a folder origin, opened beneath the folder (a
// link that leaves it is refused); refused above `max_bytes`.
Result<ReadFile> open_folder_object(const FolderSource& folder, std::string_view url,
                                    std::uint64_t max_bytes);

// True when `text` has the form of an absolute URL: a scheme (a letter,
// then letters, digits, '+', '-' or '.') followed by "://".
bool looks_like_url(std::string_view text);

// An origin from the command line: "http://..." or "https://..." is
// fetched over HTTP (with the settings' mirrors after it), "s3://BUCKET/PREFIX" from object storage; a URL of any other scheme is refused (exit 2), never
// taken as a folder's name; anything else names a folder.
Result<std::unique_ptr<Origin>> open_origin(std::string_view text,
                                            const transfer::FetchSettings& settings);

}  // namespace mirrowpine_manifest::tool
