// A sync's objects, fetched a batch at a time.
#include "sync/object_batches.hpp"


namespace mirrowpine_manifest::tool {

// Looks for the object at its URL first, then in the verified folder, and only then queues a
// transfer. With 4097 objects to fetch, the 4096th triggers a fetch and the last one waits for
// finish().
Result<void> ObjectBatches::want(const ObjectRef& object) {
  if (staging_.holds(object)) {
    ++reused_;
    return {};
  }
  // Checked by a sync that did not commit, and kept.
  auto kept = staging_.take_verified(object);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    ++reused_;
    return {};
  }
  auto sink = staging_.object_sink(object);
  if (!sink) return std::unexpected(sink.error());
  if (on_fetch_) on_fetch_(object);
  // The sink pointer is borrowed: the staging owns the sink until keep_fetched().
  batch_.push_back({object.url, object.size, *sink});
  if (batch_.size() < BATCH_OBJECTS) return {};
  return fetch_batch();
}

Result<void> ObjectBatches::fetch_batch() {
  if (batch_.empty()) return {};
  std::uint64_t batch_bytes = 0;
  for (const transfer::Transfer& transfer : batch_) batch_bytes += transfer.max_bytes;
  transfer::ProgressCallback progress;
  if (progress_) {
    progress = [&](const transfer::FetchProgress& now) {
      // Earlier batches are added in: with 100 bytes done before and 30 now, the caller sees 130.
      progress_({fetched_.bytes_done + now.bytes_done, fetched_.bytes_total + now.bytes_total,
                 fetched_.transfers_done + now.transfers_done,
                 fetched_.transfers_total + now.transfers_total});
    };
  }
  auto report = origin_.fetch_objects(batch_, progress);
  if (!report) return std::unexpected(report.error());
  report_.transfers += report->transfers;
  report_.bytes_fetched += report->bytes_fetched;
  report_.retries += report->retries;
  report_.resumed += report->resumed;
  report_.redirects += report->redirects;
  fetched_.bytes_done += batch_bytes;
  fetched_.bytes_total += batch_bytes;
  fetched_.transfers_done += batch_.size();
  fetched_.transfers_total += batch_.size();
  // Emptied before keep_fetched() destroys the sinks these entries point to. A failed fetch
  // returns earlier, so its sinks are not kept.
  batch_.clear();
  return staging_.keep_fetched();
}

}  // namespace mirrowpine_manifest::tool
