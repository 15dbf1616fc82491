// The temporary files a publish creates in its output folder, and the
// folders it makes for them, removed when the publish fails or is stopped.
// Files are created in parallel, each under a shared hold of one lock that
// the removal takes exclusively, so none is created while it runs.
// Files in this process's part of the staging folder (names beginning
// "PID-") are not registered one by one: the removal walks that part of the
// staging folder, so millions of staged objects cost no memory and no lock
// here.  Files elsewhere (the documents beside their destinations) are few
// and registered.  A SIGKILL leaves them behind; the next publish or sync
// reclaims them (reclaim_and_list).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/tool_error.hpp"
#include "io/fd.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

class Temporaries {
 public:
  explicit Temporaries(const Folder& out);
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  // Removes every file still registered and every folder made.
  ~Temporaries();

  // Creates temporary file `relative` for writing and registers it.
  Result<Fd> create(const std::string& relative);
  // Like create, but none when a file is at `relative` already: for a
  // staged object that another source file with the same content may have
  // created first.
  Result<std::optional<Fd>> create_first(const std::string& relative);
  // Creates the missing folders of `relative` for temporary files; each is
  // removed at the end when it is empty (or gone: moved into place).
  Result<void> make_folders(const std::string& relative);
  // Stops tracking `relative`: it was renamed into place or removed.
  void forget(const std::string& relative);
  // Removes `relative` and stops tracking it.
  void discard(const std::string& relative);

 private:
  void remove_registered();
  // Removes what this process left in the staging folder.
  void remove_own_staging() const;
  // Whether `relative` is in this process's part of the staging folder.
  bool own_staging(std::string_view relative) const;
  Result<std::optional<Fd>> open_new(const std::string& relative, int flags);

  const Folder& out_;
  std::string own_prefix_;     // STAGING_FOLDER/PID-
  std::shared_mutex removal_;  // shared while creating, exclusive while removing
  std::mutex registry_;        // guards the two members below
  std::unordered_set<std::string> registered_;  // outside the own staging only
  std::vector<std::string> folders_;  // parents first
};

// Every regular file beneath a distribution folder, the tool's own state
// aside, with the temporary files of publishes and syncs told apart.
struct DistributionFiles {
  std::set<std::string> files;
  std::vector<std::string> temporaries;
  std::vector<std::string> staging_folders;  // beneath the staging folder, parents first
};
Result<DistributionFiles> list_distribution_files(const Folder& folder);

// Walks `out` once, the caller holding the folder's lock (so no publish or
// sync that made them still runs): removes the temporary files and staging
// folders that stopped publishes and syncs left, and calls `visit` with
// every other entry, the tool's own state aside, parents before children.
// A failure of `visit` or of a removal ends the walk and is returned.
Result<void> reclaim_and_walk(const Folder& out,
                              const std::function<Result<void>(const WalkEntry&)>& visit);

// reclaim_and_walk, returning every regular file's path, or with `wanted`
// those it picks.
Result<std::set<std::string>> reclaim_and_list(
    const Folder& out, const std::function<bool(std::string_view)>& wanted = {});

}  // namespace mirrowpine_manifest::tool
