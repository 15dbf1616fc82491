// diff and plan_sync: the transfer plan (transfer_plan.hpp) between two
// distributions, or between what a sync's DEST holds and the distribution
// its origin serves, handed over as data.
#include <mirrowpine_manifest/distribution/diff.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/public_error.hpp"
#include "model/distribution.hpp"
#include "places/manifest_place.hpp"
#include "places/origin.hpp"
#include "s3/s3_location.hpp"
#include "sync/incoming.hpp"
#include "sync/observed_settings.hpp"
#include "sync/store_push.hpp"
#include "sync/transfer_plan.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace md = distribution;

// A failure concerning `subject`, as the public API gives it.
template <class T>
std::unexpected<md::Error> failed(const Result<T>& result, std::string subject = {}) {
  return std::unexpected(to_public(result.error(), std::move(subject)));
}

// Plans the transfer from `from` (none: nothing held) to `to`, telling
// `observer` of each change and each object to fetch.
md::Result<md::DiffReport> plan(const DistributionReader* from, const DistributionReader& to,
                                md::DiffObserver& observer, std::stop_token stop) {
  md::DiffReport report;
  TransferCallbacks callbacks;
  callbacks.on_change = [&](const ChangedFile& change) {
    switch (change.kind) {
      case ChangedFile::Kind::added: ++report.added; break;
      case ChangedFile::Kind::changed: ++report.changed; break;
      case ChangedFile::Kind::removed: ++report.removed; break;
    }
    observer.change(change);
  };
  callbacks.on_object = [&](const ObjectRef& object) -> Result<void> {
    observer.fetching(object.url, object.size);
    return {};
  };
  callbacks.on_catalog = [&](const DocumentFacts& catalog) {
    report.catalogs.push_back({catalog.url, catalog.size});
  };
  callbacks.stop = std::move(stop);
  auto planned = plan_transfer(from, to, report.warnings, callbacks);
  if (!planned) return failed(planned);
  const TransferTotals& totals = planned->totals;
  report.files = totals.file_count;
  report.objects_fetched = totals.object_count;
  report.object_bytes = totals.object_bytes;
  report.objects_kept = totals.kept_count;
  report.kept_bytes = totals.kept_bytes;
  report.catalog_bytes = totals.catalog_bytes;
  report.manifest = {to.manifest_document().url, totals.manifest_bytes};
  return report;
}

// DEST when it exists; none when it does not (a sync would create it).
Result<std::optional<Folder>> existing_dest(const std::filesystem::path& dest) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(dest, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<Folder>();
  auto folder = Folder::open(dest);
  if (!folder) return std::unexpected(folder.error());
  return std::optional<Folder>(std::move(*folder));
}

std::vector<std::string> key_paths(const md::SyncOptions& options) {
  std::vector<std::string> paths;
  for (const auto& key : options.trusted_keys) paths.push_back(key.string());
  return paths;
}

// The plan of a sync into a folder.
md::Result<md::DiffReport> plan_folder_sync(const md::SyncOptions& options, const Origin& origin,
                                            md::DiffObserver& observer, std::stop_token stop) {
  const std::string dest_name = options.dest;
  if (auto named = check_dest_name(dest_name); !named) return failed(named, dest_name);
  auto dest = existing_dest(options.dest);
  if (!dest) return failed(dest, dest_name);
  auto trust = mirror_trust(key_paths(options), options.reset_trust_state,
                            *dest ? &**dest : nullptr);
  if (!trust) return failed(trust);
  if (*dest) {
    if (std::string notice = recorded_keys_notice(trust->trusted, **dest); !notice.empty())
      observer.notice(notice);
  }
  open_documents_to_mirrors(origin, *trust);
  auto fetched = admit_manifest(origin.documents(), *trust, options.allow_rollback);
  if (!fetched) return failed(fetched, options.origin);
  auto incoming = incoming_reader(origin.documents(), *fetched);
  if (!incoming) return failed(incoming, options.origin);
  std::optional<FolderSource> mirror;
  std::optional<DistributionReader> held;
  if (*dest) {
    mirror.emplace(**dest);
    if (auto current = DistributionReader::open(*mirror)) held.emplace(std::move(*current));
  }
  return plan(held ? &*held : nullptr, *incoming, observer, std::move(stop));
}

// The plan of a push into object storage: from what the store serves now.
// A store keeps no trust state, and its pushes are checked for rollback
// when they write, so the plan takes the origin's manifest as it is signed.
md::Result<md::DiffReport> plan_store_sync(const md::SyncOptions& options, const Origin& origin,
                                           const transfer::FetchSettings& settings,
                                           md::DiffObserver& observer, std::stop_token stop) {
  const std::string dest_name = options.dest;
  std::vector<std::string> warnings;
  auto held = open_store_held(dest_name, settings, warnings);
  if (!held) return failed(held, dest_name);
  auto trust = mirror_trust(key_paths(options), false, nullptr);
  if (!trust) return failed(trust);
  open_documents_to_mirrors(origin, *trust);
  auto fetched = admit_manifest(origin.documents(), *trust, true);
  if (!fetched) return failed(fetched, options.origin);
  auto incoming = incoming_reader(origin.documents(), *fetched);
  if (!incoming) return failed(incoming, options.origin);
  auto report = plan(held->held ? &*held->held : nullptr, *incoming, observer, std::move(stop));
  if (report) report->warnings.insert(report->warnings.begin(), warnings.begin(), warnings.end());
  return report;
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<DiffReport> diff(const DiffOptions& options, DiffObserver* observer, std::stop_token stop) {
  using namespace tool;
  DiffObserver silent;
  DiffObserver& told = observer ? *observer : silent;
  const auto settings = observed_settings(options.jobs, options.retries, options.timeout, told, stop);
  std::optional<OpenedPlace> from_place;
  std::optional<DistributionReader> from;
  if (!options.from.empty()) {
    auto opened = open_manifest_place(options.from, settings);
    if (!opened) return failed(opened, options.from);
    from_place.emplace(std::move(*opened));
  }
  auto to_place = open_manifest_place(options.to, settings);
  if (!to_place) return failed(to_place, options.to);
  if (from_place) {
    auto reader = DistributionReader::open(*from_place->documents);
    if (!reader) return failed(reader, options.from);
    from.emplace(std::move(*reader));
  }
  auto to = DistributionReader::open(*to_place->documents);
  if (!to) return failed(to, options.to);
  return plan(from ? &*from : nullptr, *to, told, std::move(stop));
}

Result<DiffReport> plan_sync(const SyncOptions& options, DiffObserver* observer,
                             std::stop_token stop) {
  using namespace tool;
  DiffObserver silent;
  DiffObserver& told = observer ? *observer : silent;
  const auto settings = sync_settings(options, told, stop);
  if (!settings) return failed(settings);
  auto origin = open_origin(options.origin, *settings);
  if (!origin) return failed(origin, options.origin);
  if (s3::is_s3_url(options.dest))
    return plan_store_sync(options, **origin, *settings, told, std::move(stop));
  return plan_folder_sync(options, **origin, told, std::move(stop));
}

}  // namespace mirrowpine_manifest::distribution
