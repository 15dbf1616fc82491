// A version-1 manifest read without building its shard map: each entry is
// four views and a size (some 72 bytes), where Manifest::shards holds a map
// node and three strings an entry, about twice the manifest's own text.
//
// It accepts exactly the documents Manifest::from_json accepts and gives
// the same values: a document must first pass the format library's version
// probe (which validates all of the JSON), and the index then reads the
// usual object form of each record.  Whatever it does not take on (the
// positional form of a record, a number that is not a plain integer in
// range, a \u escape of a surrogate, a repeated or missing member) makes
// it give up, and the caller reads the document with the format library.
#pragma once

#include <cstdint>
#include <deque>
#include <mirrowpine_manifest/manifest.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool {

// One shard entry; the views are into the manifest's text, or into the
// index's own storage for a string written with escapes.
struct V1Shard {
  std::string_view key;
  std::string_view sha256;
  std::string_view url;
  std::uint64_t size = 0;
};

struct V1Index {
  Manifest header;              // every member but shards, which stays empty
  std::deque<V1Shard> shards;   // ascending by key, each key once
  std::deque<std::string> unescaped;  // the strings that had escapes
};

// The index of `text`, which must outlive it and which
// ManifestVersionProbe::from_json accepted with version 1; none when the
// index gives up (see above), which says nothing of the document.
std::optional<V1Index> read_v1_index(std::string_view text);

}  // namespace mirrowpine_manifest::tool
