// Fetching a sync's objects in batches, as the plan names them, so that what
// a transfer needs while it runs (its URL, its sink, the fetcher's state of
// it) exists for one batch at a time however many objects a distribution
// holds.  What must last until the commit, the temporary file of each object
// fetched, the staging keeps by name (MirrorStaging::keep_fetched).
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/tool_error.hpp"
#include "model/listing.hpp"
#include "sync/mirror_store.hpp"
#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

class ObjectBatches {
 public:
  // Objects fetched at once: enough that the few left running at a batch's
  // end cost little, few enough that their sinks and URLs stay small.
  static constexpr std::size_t BATCH_OBJECTS = 4096;

  // `progress` sees the batches as one fetch whose totals grow as the plan
  // goes on; it may be empty.
  ObjectBatches(const Origin& origin, MirrorStaging& staging, transfer::ProgressCallback progress)
      : origin_(origin), staging_(staging), progress_(std::move(progress)) {}

  // An object the plan fetches: reused when DEST holds it already, else
  // fetched with its batch, at once when that batch is full.
  Result<void> want(const ObjectRef& object);
  // Fetches what is left.
  Result<void> finish() { return fetch_batch(); }

  // Called with each object as it joins a batch to be fetched.
  void on_fetch(std::function<void(const ObjectRef&)> note) { on_fetch_ = std::move(note); }

  std::uint64_t reused() const { return reused_; }
  // Every batch's fetch, summed.
  const transfer::FetchReport& report() const { return report_; }

 private:
  Result<void> fetch_batch();

  const Origin& origin_;
  MirrorStaging& staging_;
  transfer::ProgressCallback progress_;
  std::function<void(const ObjectRef&)> on_fetch_;
  std::vector<transfer::Transfer> batch_;
  transfer::FetchProgress fetched_;  // of the batches before this one
  transfer::FetchReport report_;
  std::uint64_t reused_ = 0;
};

}  // namespace mirrowpine_manifest::tool
