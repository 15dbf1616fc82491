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
#include <stop_token>
#include <string>
#include <vector>

#include <mirrowpine_manifest/distribution/diff.hpp>

#include "base/byte_count.hpp"
#include "model/listing.hpp"
#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// A file that differs, as the public API gives it.
using ChangedFile = distribution::FileChange;

struct TransferTotals {
  std::uint64_t file_count = 0;  // files of the new distribution
  std::uint64_t object_count = 0;
  ByteCount object_bytes = 0;
  std::uint64_t catalog_count = 0;
  ByteCount catalog_bytes = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t kept_count = 0;  // objects of the new side the old one holds, each once
  ByteCount kept_bytes = 0;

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
  // Each catalog of the new side, as it is read.
  std::function<void(const DocumentFacts&)> on_catalog;
  // Checked before each namespace and each object: a stop ends the plan
  // with EXIT_STOPPED.
  std::stop_token stop;
};

// Compares `from` (what the client holds; none for a client that holds
// nothing yet) with `to` namespace by namespace.  Problems of either side
// that leave it readable become `warnings`.
Result<TransferPlan> plan_transfer(const DistributionReader* from, const DistributionReader& to,
                                   std::vector<std::string>& warnings,
                                   const TransferCallbacks& callbacks);

}  // namespace mirrowpine_manifest::tool
