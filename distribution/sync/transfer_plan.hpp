// What a client holding one distribution fetches to reach another: the
// manifest, every catalog, and each object of the new distribution that the
// old one does not hold.  A manifest does not pin its catalogs, so a client
// cannot tell an unchanged catalog without fetching it; objects it can.
// `diff` prints this plan and `sync` carries it out, so the two agree.
//
// Objects are told apart as a client's store tells them apart: by URL, with
// the size and digest they must have there.  The old distribution's objects
// are kept as 16-byte fingerprints (a truncated SHA-256 of URL, size and
// digest), and so are the new side's objects already counted, so planning
// holds one catalog of each side at a time plus 16 bytes per old object and
// some 18 to 28 per new one (fingerprint_set.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_count.hpp"
#include "model/listing.hpp"
#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

struct ChangedFile {
  enum class Kind { added, changed, removed };
  Kind kind = Kind::added;
  std::string key;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};

struct TransferTotals {
  std::uint64_t file_count = 0;  // files of the new distribution
  std::uint64_t object_count = 0;
  ByteCount object_bytes = 0;
  std::uint64_t catalog_count = 0;
  ByteCount catalog_bytes = 0;
  std::uint64_t manifest_bytes = 0;

  ByteCount total_bytes() const { return object_bytes + catalog_bytes + manifest_bytes; }
};

struct TransferPlan {
  TransferTotals totals;
};

struct TransferCallbacks {
  // Each file that differs, namespaces in byte order, file ids ascending.
  std::function<void(const ChangedFile&)> on_change;
  // Each object to fetch, once however many files share it; its failure
  // ends the plan.
  std::function<Result<void>(const ObjectRef&)> on_object;
  // Whether an object the old side holds is really there.  Given, the old
  // side is a mirror that may have been damaged: an object for which this
  // is false is fetched again (and reported to on_repair), and a namespace
  // whose catalog cannot be read holds nothing.  Not given, the old side is
  // taken at its word and an unreadable catalog is an error (diff).
  std::function<bool(const ObjectRef&)> still_held;
  std::function<void(const ObjectRef&)> on_repair;
};

// Compares `from` (what the client holds; none for a client that holds
// nothing yet) with `to` namespace by namespace.  Problems of either side
// that leave it readable become `warnings`.
Result<TransferPlan> plan_transfer(const DistributionReader* from, const DistributionReader& to,
                                   std::vector<std::string>& warnings,
                                   const TransferCallbacks& callbacks);

}  // namespace mirrowpine_manifest::tool
