// Staging a publish under temporary names, then renaming it into place.
#include "publish_store.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "progress.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace fs = std::filesystem;

struct PendingRename {
  fs::path temporary;
  fs::path destination;
};

std::unexpected<ToolError> in_the_way(const fs::path& path, std::string_view expected) {
  return fail(EXIT_WRITE_FAILED, fmt::format("{}: in the way: not {}", path.string(), expected));
}

// Whether `destination` exists as a regular file; fails when something else is there.
Result<bool> regular_file_exists(const fs::path& destination) {
  std::error_code error;
  const fs::file_status status = fs::status(destination, error);
  if (!fs::exists(status)) return false;
  if (!fs::is_regular_file(status)) return in_the_way(destination, "a regular file");
  return true;
}

// Whether `destination` already holds exactly `content`.
Result<bool> holds_content(const fs::path& destination, const FileDigest& content) {
  auto exists = regular_file_exists(destination);
  if (!exists || !*exists) return exists;
  std::error_code error;
  if (fs::file_size(destination, error) != content.size || error) return false;
  auto found = hash_file(destination);
  return found && found->size == content.size && found->digest == content.digest;
}

// Whether `destination` already holds exactly `bytes`.
Result<bool> holds_bytes(const fs::path& destination, const std::vector<std::uint8_t>& bytes) {
  auto exists = regular_file_exists(destination);
  if (!exists || !*exists) return exists;
  auto found = read_document(destination);
  return found && *found == bytes;
}

// Copies one object to its temporary name.  Returns false when the
// destination already holds it.  `temporary` is set before anything is
// created, so that a failed copy can be cleaned up.
Result<bool> stage_object(const fs::path& out, const PlannedObject& object, fs::path& temporary) {
  const fs::path destination = out / object.url;
  auto held = holds_content(destination, object.content);
  if (!held) return std::unexpected(held.error());
  if (*held) return false;
  temporary = temporary_path_for(destination);
  auto copied = copy_file_hashing(object.source, temporary);
  if (!copied) return std::unexpected(copied.error());
  if (copied->size != object.content.size || copied->digest != object.content.digest) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: changed while being published", object.source.string()));
  }
  return true;
}

class Staging {
 public:
  explicit Staging(fs::path out) : out_(std::move(out)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!committed_) discard();
  }

  // Creates `folder` and its missing parents, remembering each one created.
  Result<void> make_folder(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
      std::error_code error;
      const fs::file_status status = fs::status(at, error);
      if (fs::is_directory(status)) break;
      if (fs::exists(status)) return in_the_way(at, "a folder");
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
      std::error_code error;
      if (!fs::create_directory(*at, error) && error) {
        return fail(EXIT_WRITE_FAILED,
                    fmt::format("{}: cannot create folder: {}", at->string(), error.message()));
      }
      created_folders_.push_back(*at);
    }
    return {};
  }

  Result<void> stage_objects(const std::vector<PlannedObject>& objects, StoreCounts& counts) {
    std::set<fs::path> folders;
    for (const PlannedObject& object : objects) folders.insert((out_ / object.url).parent_path());
    for (const fs::path& folder : folders) {
      if (auto made = make_folder(folder); !made) return made;
    }
    std::vector<Result<bool>> staged(objects.size(), false);
    std::vector<fs::path> temporaries(objects.size());
    {
      Progress progress("storing objects", objects.size());
      parallel_for(objects.size(), [&](std::size_t i) {
        staged[i] = stage_object(out_, objects[i], temporaries[i]);
        progress.advance();
      });
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (!temporaries[i].empty()) pending_.push_back({temporaries[i], out_ / objects[i].url});
    }
    for (const Result<bool>& result : staged) {
      if (!result) return std::unexpected(result.error());
      ++(*result ? counts.objects_written : counts.objects_kept);
    }
    return {};
  }

  Result<void> stage_document(const PlannedDocument& document, StoreCounts& counts) {
    const fs::path destination = out_ / document.url;
    if (auto made = make_folder(destination.parent_path()); !made) return made;
    auto held = holds_bytes(destination, document.bytes);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      ++counts.documents_kept;
      return {};
    }
    const fs::path temporary = temporary_path_for(destination);
    pending_.push_back({temporary, destination});
    if (auto written = write_file(temporary, document.bytes); !written) return written;
    ++counts.documents_written;
    return {};
  }

  // Renames everything staged into place, in staging order.
  Result<void> commit() {
    std::set<fs::path> folders;
    for (const PendingRename& rename : pending_) {
      if (auto renamed = rename_file(rename.temporary, rename.destination); !renamed)
        return renamed;
      folders.insert(rename.destination.parent_path());
    }
    for (const fs::path& folder : folders) sync_folder(folder);
    committed_ = true;
    return {};
  }

 private:
  // Removes every temporary file, then every folder created, if empty.
  void discard() {
    std::error_code ignored;
    for (const PendingRename& rename : pending_) fs::remove(rename.temporary, ignored);
    for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder) {
      fs::remove(*folder, ignored);
    }
  }

  fs::path out_;
  std::vector<fs::path> created_folders_;
  std::vector<PendingRename> pending_;
  bool committed_ = false;
};

}  // namespace

Result<StoreCounts> store_distribution(const fs::path& out, const PublishPlan& plan) {
  Staging staging(out);
  StoreCounts counts;
  if (auto made = staging.make_folder(out); !made) return std::unexpected(made.error());
  if (auto staged = staging.stage_objects(plan.objects, counts); !staged)
    return std::unexpected(staged.error());
  for (const PlannedDocument& catalog : plan.catalogs) {
    if (auto staged = staging.stage_document(catalog, counts); !staged)
      return std::unexpected(staged.error());
  }
  if (auto staged = staging.stage_document(plan.manifest, counts); !staged)
    return std::unexpected(staged.error());
  if (auto committed = staging.commit(); !committed) return std::unexpected(committed.error());
  return counts;
}

}  // namespace mirrowpine_manifest::tool
