// Tracking temporary files and removing them on failure and on a stop.
#include "publish/temporaries.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

Temporaries::Temporaries(const Folder& out)
    : out_(out), own_prefix_(fmt::format("{}/{}-", STAGING_FOLDER, ::getpid())) {}

Temporaries::~Temporaries() {
  std::lock_guard guard(removal_);
  remove_registered();
}

bool Temporaries::own_staging(std::string_view relative) const {
  return relative.starts_with(own_prefix_);
}

void Temporaries::remove_registered() {
  std::lock_guard guard(registry_);
  for (const std::string& relative : registered_) (void)out_.remove_file(relative);
  registered_.clear();
  remove_own_staging();
  for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
    (void)out_.remove_folder(*folder);
  folders_.clear();
}

void Temporaries::remove_own_staging() const {
  auto staging = out_.subfolder(STAGING_FOLDER);
  if (!staging) return;
  const std::string_view own = std::string_view(own_prefix_).substr(STAGING_FOLDER.size() + 1);
  std::vector<std::string> folders;  // parents first
  (void)staging->walk([&](const WalkEntry& entry) {
    if (!entry.path.starts_with(own)) return true;
    if (entry.type == EntryType::folder) {
      folders.push_back(entry.path);
    } else {
      ::unlinkat(entry.folder_fd, entry.name, 0);
    }
    return true;
  });
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    (void)staging->remove_folder(*folder);
}

Result<void> Temporaries::make_folders(const std::string& relative) {
  std::shared_lock creating(removal_);
  std::lock_guard guard(registry_);  // the folders are listed parents first
  auto made = out_.make_folders(relative);
  if (!made) return std::unexpected(made.error());
  folders_.insert(folders_.end(), made->begin(), made->end());
  return {};
}

Result<std::optional<Fd>> Temporaries::open_new(const std::string& relative, int flags) {
  std::shared_lock creating(removal_);
  Fd fd(out_.open_beneath(relative, O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0644));
  if (!fd.valid()) {
    if (errno == EEXIST && (flags & O_EXCL) != 0) return std::nullopt;
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot create: {}", out_.describe(relative), errno_text(errno)));
  }
  if (!own_staging(relative)) {
    std::lock_guard guard(registry_);
    registered_.insert(relative);
  }
  return fd;
}

Result<Fd> Temporaries::create(const std::string& relative) {
  auto created = open_new(relative, O_TRUNC);
  if (!created) return std::unexpected(created.error());
  return std::move(**created);
}

Result<std::optional<Fd>> Temporaries::create_first(const std::string& relative) {
  return open_new(relative, O_EXCL);
}

void Temporaries::forget(const std::string& relative) {
  if (own_staging(relative)) return;
  std::lock_guard guard(registry_);
  registered_.erase(relative);
}

void Temporaries::discard(const std::string& relative) {
  std::shared_lock removing(removal_);
  (void)out_.remove_file(relative);
  if (own_staging(relative)) return;
  std::lock_guard guard(registry_);
  registered_.erase(relative);
}

Result<DistributionFiles> list_distribution_files(const Folder& folder) {
  DistributionFiles listed;
  auto walked = folder.walk([&](const WalkEntry& entry) {
    if (entry.type == EntryType::folder && is_staging_path(entry.path)) {
      listed.staging_folders.push_back(entry.path);
      return true;
    }
    if (entry.type != EntryType::file) return true;
    if (is_temporary_path(entry.path)) {
      listed.temporaries.push_back(entry.path);
    } else if (!is_state_path(entry.path)) {
      listed.files.insert(entry.path);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return listed;
}

Result<void> reclaim_and_walk(const Folder& out,
                              const std::function<Result<void>(const WalkEntry&)>& visit) {
  std::vector<std::string> staging_folders;  // parents first
  Result<void> failed;
  auto walked = out.walk([&](const WalkEntry& entry) {
    if (entry.type == EntryType::folder && is_staging_path(entry.path)) {
      staging_folders.push_back(entry.path);
      return true;
    }
    if (entry.type == EntryType::file && is_temporary_path(entry.path)) {
      failed = out.remove_file(entry.path);
    } else if (!is_state_path(entry.path)) {
      failed = visit(entry);
    }
    return failed.has_value();
  });
  if (!walked) return walked;
  if (!failed) return failed;
  // Removed in reverse, each folder is empty by its turn, unless something
  // else than a file was left in it, which is harmless.
  for (auto folder = staging_folders.rbegin(); folder != staging_folders.rend(); ++folder)
    (void)out.remove_folder(*folder);
  return {};
}

Result<std::set<std::string>> reclaim_and_list(
    const Folder& out, const std::function<bool(std::string_view)>& wanted) {
  std::set<std::string> files;
  auto walked = reclaim_and_walk(out, [&](const WalkEntry& entry) -> Result<void> {
    if (entry.type == EntryType::file && (!wanted || wanted(entry.path))) files.insert(entry.path);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return files;
}

}  // namespace mirrowpine_manifest::tool
