// diff and plan_sync: the transfer plan (transfer_plan.hpp) between two
// distributions, or between what a sync's DEST holds and the distribution
// its origin serves, handed over as data.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/diff.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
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

// The plan of a sync into a folder.
md::Result<md::DiffReport> plan_folder_sync(const md::SyncOptions& options, const Origin& origin,
                                            md::DiffObserver& observer, std::stop_token stop) {
  const std::string dest_name = options.dest;
  if (auto named = check_dest_name(dest_name); !named) return failed(named, dest_name);
  auto dest = existing_dest(options.dest);
  if (!dest) return failed(dest, dest_name);
  auto trust = mirror_trust(trust_settings_of(options), options.reset_trust_state,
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
  auto trust = mirror_trust(trust_settings_of(options), false, nullptr);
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

// One side of a diff, its signature checked when `trusted` names keys or a
// root: a history entry, which has none, is then refused.
md::Result<DistributionReader> read_diffed(const OpenedPlace& place, const TrustedKeys& trusted,
                                           const std::string& name) {
  if (!trusted.any()) return to_public(DistributionReader::open(*place.documents), name);
  if (place.place.history())
    return std::unexpected(to_public(
        ToolError{EXIT_USAGE, fmt::format("{}: a history entry has no signature: trusted keys "
                                          "check a distribution's current manifest",
                                          name)},
        name));
  return to_public(read_trusted(*place.documents, trusted), name);
}

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<DiffReport> diff(const DiffOptions& options, DiffObserver* observer, std::stop_token stop) {
  return tool::guarded([&]() -> Result<DiffReport> {
    using namespace tool;
    DiffObserver silent;
    DiffObserver& told = observer ? *observer : silent;
    const auto settings =
        observed_settings(options.jobs, options.retries, options.timeout, options.store, told, stop);
    std::optional<OpenedPlace> from_place;
    std::optional<DistributionReader> from;
    if (!options.from.empty()) {
      auto opened = open_manifest_place(options.from, settings);
      if (!opened) return failed(opened, options.from);
      from_place.emplace(std::move(*opened));
    }
    auto to_place = open_manifest_place(options.to, settings);
    if (!to_place) return failed(to_place, options.to);
    auto trusted = named_trust(trust_settings_of(options));
    if (!trusted) return failed(trusted);
    if (from_place) {
      auto reader = read_diffed(*from_place, *trusted, options.from);
      if (!reader) return std::unexpected(reader.error());
      from.emplace(std::move(*reader));
    }
    auto to = read_diffed(*to_place, *trusted, options.to);
    if (!to) return std::unexpected(to.error());
    return plan(from ? &*from : nullptr, *to, told, std::move(stop));
  });
}

Result<DiffReport> plan_sync(const SyncOptions& options, DiffObserver* observer,
                             std::stop_token stop) {
  return tool::guarded([&]() -> Result<DiffReport> {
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
  });
}

}  // namespace mirrowpine_manifest::distribution
