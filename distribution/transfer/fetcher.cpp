// The fetcher's entry points.
#include "transfer/fetcher.hpp"

#include <algorithm>

#include "transfer/fetch_run.hpp"

namespace mirrowpine_manifest::tool::transfer {

// Clamps the settings once, so a jobs of 0 becomes 1, then hands each fetch to run_fetch with that
// stored copy. A single document goes the same way, as a batch of one received in memory.
Fetcher::Fetcher(FetchSettings settings) : settings_(std::move(settings)) {
  settings_.jobs = std::max(settings_.jobs, 1);
  settings_.max_retries = std::max(settings_.max_retries, 0);
}

Result<FetchReport> Fetcher::fetch_all(OriginPool& origins, std::span<const Transfer> transfers,
                                       const ProgressCallback& progress,
                                       std::size_t usable) const {
  return run_fetch(settings_, origins, std::clamp<std::size_t>(usable, 1, origins.size()),
                   transfers, progress);
}

Result<FetchReport> Fetcher::fetch_all(const OriginUrl& origin,
                                       std::span<const Transfer> transfers,
                                       const ProgressCallback& progress) const {
  OriginPool one({origin}, settings_.origin_health);
  return fetch_all(one, transfers, progress);
}

Result<std::vector<std::uint8_t>> Fetcher::fetch_document(OriginPool& origins,
                                                          std::string_view relative_url,
                                                          std::uint64_t cap,
                                                          std::size_t usable) const {
  MemorySink sink;
  const Transfer transfer{std::string(relative_url), cap, &sink, false};
  auto fetched = fetch_all(origins, std::span(&transfer, 1), {}, usable);
  if (!fetched) return std::unexpected(fetched.error());
  return std::move(sink.bytes());
}

Result<std::vector<std::uint8_t>> Fetcher::fetch_document(const OriginUrl& origin,
                                                          std::string_view relative_url,
                                                          std::uint64_t cap) const {
  OriginPool one({origin}, settings_.origin_health);
  return fetch_document(one, relative_url, cap);
}

}  // namespace mirrowpine_manifest::tool::transfer
