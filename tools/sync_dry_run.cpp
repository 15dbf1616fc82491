// The plan of a sync, read-only.
#include "sync_dry_run.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "model/distribution.hpp"
#include "fetch_settings.hpp"
#include "output.hpp"
#include "places/origin.hpp"
#include "plan_report.hpp"
#include "run_settings.hpp"
#include "sync/incoming.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// DEST when it exists; none when it does not (a sync would create it).
Result<std::optional<Folder>> existing_dest(const std::string& dest) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(dest, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<Folder>();
  auto folder = Folder::open(dest);
  if (!folder) return std::unexpected(folder.error());
  return std::optional<Folder>(std::move(*folder));
}

}  // namespace

int run_sync_dry_run(const SyncOptions& options) {
  auto origin = open_origin(options.origin, fetch_settings(options));
  if (!origin) return report(origin.error());
  if (auto named = check_dest_name(options.dest); !named) return report(named.error());
  auto dest = existing_dest(options.dest);
  if (!dest) return report(dest.error());
  auto trust = mirror_trust(options.trusted_keys, options.reset_trust_state,
                           *dest ? &**dest : nullptr);
  if (!trust) return report(trust.error());
  if (*dest && !run_settings().quiet()) {
    if (std::string notice = recorded_keys_notice(trust->trusted, **dest); !notice.empty())
      output::print_error("mirrowpine-manifest: {}", notice);
  }
  auto fetched = admit_manifest((*origin)->documents(), *trust, options.allow_rollback);
  if (!fetched) return report(fetched.error());
  auto incoming = incoming_reader((*origin)->documents(), *fetched);
  if (!incoming) return report(incoming.error());
  std::optional<FolderSource> mirror;
  std::optional<DistributionReader> held;
  if (*dest) {
    mirror.emplace(**dest);
    if (auto current = DistributionReader::open(*mirror)) held.emplace(std::move(*current));
  }

  auto planned = print_plan(held ? &*held : nullptr, *incoming, options.json);
  if (!planned) return report(planned.error());
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
