// Staging a publish under temporary names, then renaming it into place.
#include "base/safe_url.hpp"
#include "publish/publish_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "io/durability.hpp"
#include "io/file_writing.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"
#include "base/parallel.hpp"
#include "base/stage_observer.hpp"
#include "model/references.hpp"
#include "publish/staging_tree.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// A file to rename into place.  Both names are views, of the plan's URLs and
// staged paths or of a name the staging keeps (Staging::keep), so a publish
// of many objects holds each path once.
struct PendingRename {
  std::string_view temporary;
  std::string_view destination;
};

std::string name_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// Whether `url` in `out` already holds `content`; the size is compared before
// anything is read.  Fails when something else than a regular file is there.
Result<bool> holds_content(const Folder& out, const std::string& url, const FileDigest& content) {
  auto found = out.find_regular(url);
  if (!found) return fail(EXIT_WRITE_FAILED, found.error().message);
  if (!*found || (*found)->size != content.size) return false;
  auto held = hash_rest(**found);
  return held && held->size == content.size && held->digest == content.digest;
}

// Whether `url` in `out` already holds exactly `bytes`.
class Staging {
 public:
  Staging(const Folder& out, Temporaries& temporaries, const StagedCopies& staged,
          const std::set<std::string>& existing)
      : out_(out),
        temporaries_(temporaries),
        tree_(staged.tree),
        durability_(staged.durability),
        existing_(existing),
        renamer_(out.renamer()) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!committed_) discard();
  }

  // Creates the folder of every destination first, so that something in the
  // way is found before anything is renamed.  A folder the output folder
  // lacks, whose objects are all in its mirror in the staging tree, is not
  // created: the mirror is moved into place whole.
  Result<void> make_folders(const PublishPlan& plan, const std::vector<std::string>& documents) {
    std::set<std::string> folders;
    for (const PlannedObject& object : plan.objects) folders.insert(parent_of(object.url));
    for (const std::string& url : documents) folders.insert(parent_of(url));
    folders.erase("");
    for (const std::string& folder : movable_candidates(plan, documents, folders)) {
      if (auto made = make(parent_of(folder)); !made) return made;
      auto held = out_.holds_entry(folder);
      if (!held) return std::unexpected(held.error());
      if (!*held) moved_folders_.insert(folder);
    }
    for (const std::string& folder : folders) {
      if (moved_folders_.contains(folder)) continue;
      if (auto made = make(folder); !made) return made;
    }
    return {};
  }

  // Works out the rename of every object while the background durability
  // runs; staged copies of objects already in place are removed only after
  // it, which may be syncing them by name.
  Result<void> stage_objects(const PublishPlan& plan, StoreCounts& counts, StageObserver& stages,
                             const std::stop_token& stop) {
    std::vector<Result<std::optional<PendingRename>>> staged(plan.objects.size(), std::nullopt);
    {
      Stage progress(stages, "storing objects", plan.objects.size());
      parallel_for(plan.objects.size(), [&](std::size_t i) {
        staged[i] = stop.stop_requested()
                        ? Result<std::optional<PendingRename>>(fail(EXIT_STOPPED, "stopped"))
                        : stage_object(plan.objects[i], plan.objects_by_content);
        progress.advance();
      });
    }
    const auto durable = durability_.wait();
    for (std::size_t i = 0; i < staged.size(); ++i) {
      if (plan.objects[i].staged && !(staged[i] && *staged[i]))
        temporaries_.discard(*plan.objects[i].staged);
    }
    if (!durable) return durable;
    // Room for the objects' renames, and the documents' that follow.
    pending_.reserve(static_cast<std::size_t>(std::ranges::count_if(
                         staged, [](const auto& result) { return result && *result; })) +
                     plan.catalogs.size() + 2);
    for (auto& result : staged) {
      if (result && *result) pending_.push_back(std::move(**result));
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
      if (!staged[i]) return std::unexpected(staged[i].error());
      ++(*staged[i] ? counts.objects_written : counts.objects_kept);
      if (*staged[i]) counts.bytes_written += plan.objects[i].content.size;
    }
    return {};
  }

  Result<void> stage_document(const PlannedDocument& document, StoreCounts& counts,
                              std::vector<PendingRename>& into) {
    auto held = out_.holds_bytes(document.url, document.bytes);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      ++counts.documents_kept;
      return {};
    }
    const std::string parent = parent_of(document.url);
    const std::string temporary =
        (parent.empty() ? "" : parent + "/") + temporary_name(name_of(document.url), ::getpid());
    auto fd = temporaries_.create(temporary);
    if (!fd) return std::unexpected(fd.error());
    into.push_back({keep(temporary), document.url});
    if (auto written = write_fully(fd->get(), document.bytes, out_.describe(temporary)); !written)
      return written;
    ++counts.documents_written;
    counts.bytes_written += document.bytes.size();
    return {};
  }

  // Makes everything durable and renames it into place, `last` at the end.
  // A signature to remove goes just before `last` (the manifest), so the
  // manifest in place is never beside a signature of another.
  Result<void> commit(const std::vector<PendingRename>& last, bool remove_signature) {
    if (pending_.empty() && last.empty()) {
      committed_ = true;
      return remove_signature ? remove_signature_document() : Result<void>();
    }
    std::vector<std::string> files;
    for (const std::vector<PendingRename>* renames : {&std::as_const(pending_), &last}) {
      for (const PendingRename& rename : *renames) {
        std::string path(rename.temporary);
        if (!durability_.covers(path)) files.push_back(std::move(path));
      }
    }
    for (const std::string& folder : moved_folders_) {
      std::string path = tree_.mirror_of(folder);
      if (!durability_.covers(path)) files.push_back(std::move(path));
    }
    if (auto synced = make_durable(out_, files); !synced) return synced;
    if (auto moved = move_folders(); !moved) return moved;
    if (auto renamed = rename_all(pending_); !renamed) return renamed;
    std::set<std::string> folders;
    for (const PendingRename& rename : pending_) folders.insert(parent_of(rename.destination));
    for (const std::string& folder : moved_folders_) folders.insert(parent_of(folder));
    if (auto synced = make_durable(out_, std::vector<std::string>(folders.begin(), folders.end()));
        !synced)
      return synced;
    if (remove_signature) {
      if (auto removed = remove_signature_document(); !removed) return removed;
    }
    if (auto renamed = rename_all(last); !renamed) return renamed;
    for (const PendingRename& rename : last) {
      if (auto synced = out_.sync_dir(parent_of(rename.destination)); !synced) return synced;
    }
    committed_ = true;
    return {};
  }

  std::vector<PendingRename>& pending() { return pending_; }

 private:
  Result<void> remove_signature_document() {
    if (auto removed = out_.remove_file(SIGNATURE_NAME); !removed) return removed;
    return out_.sync_dir("");
  }

  // The rename that puts `object` in place, or none when it is there already.
  Result<std::optional<PendingRename>> stage_object(const PlannedObject& object, bool by_content) {
    auto held = existing_.contains(object.url)
                    ? (by_content ? Result<bool>(true) : holds_content(out_, object.url, object.content))
                    : Result<bool>(false);
    if (!held) return std::unexpected(held.error());
    if (*held) return std::nullopt;
    if (object.staged) return PendingRename{*object.staged, object.url};
    const std::string& temporary = keep(next_staging_name());
    auto fd = temporaries_.create(temporary);
    if (!fd) return std::unexpected(fd.error());
    auto copied = copy_hashing(object.source, LastLink::refuse, fd->get(), out_.describe(temporary));
    if (!copied) return std::unexpected(copied.error());
    if (copied->size != object.content.size || copied->digest != object.content.digest) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: changed while being published", object.source));
    }
    return PendingRename{temporary, object.url};
  }

  // `name`, kept until the staging ends; thread-safe.
  const std::string& keep(std::string name) {
    std::lock_guard guard(kept_mutex_);
    return kept_.emplace_back(std::move(name));
  }

  Result<void> make(const std::string& folder) {
    if (folder.empty()) return {};
    auto made = out_.make_folders(folder);
    if (!made) return std::unexpected(made.error());
    created_folders_.insert(created_folders_.end(), made->begin(), made->end());
    return {};
  }

  // The destination folders that receive nothing but objects staged in
  // their mirror in the staging tree, and hold no other destination folder.
  std::set<std::string> movable_candidates(const PublishPlan& plan,
                                           const std::vector<std::string>& documents,
                                           const std::set<std::string>& folders) const {
    std::set<std::string> candidates;
    std::set<std::string> refused;
    for (const PlannedObject& object : plan.objects) {
      const std::string folder = parent_of(object.url);
      const bool mirrored = object.staged && *object.staged == tree_.mirror_of(object.url);
      (mirrored && !folder.empty() ? candidates : refused).insert(folder);
    }
    for (const std::string& url : documents) refused.insert(parent_of(url));
    for (const std::string& folder : folders) {
      for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
           slash = folder.rfind('/', slash - 1)) {
        refused.insert(folder.substr(0, slash));
        if (slash == 0) break;
      }
    }
    std::erase_if(candidates, [&](const std::string& folder) { return refused.contains(folder); });
    return candidates;
  }

  // Moves the mirror of every folder that goes into place whole.
  Result<void> move_folders() {
    for (const std::string& folder : moved_folders_) {
      if (auto moved = renamer_.rename_new(tree_.mirror_of(folder), folder); !moved) return moved;
    }
    std::erase_if(pending_, [&](const PendingRename& rename) {
      if (!moved_folders_.contains(parent_of(rename.destination))) return false;
      temporaries_.forget(std::string(rename.temporary));
      return true;
    });
    return {};
  }

  Result<void> rename_all(const std::vector<PendingRename>& renames) {
    for (const PendingRename& rename : renames) {
      if (auto renamed = renamer_.rename(rename.temporary, rename.destination); !renamed)
        return renamed;
      temporaries_.forget(std::string(rename.temporary));
    }
    return {};
  }

  // Removes every temporary file, then every folder created, when empty.
  void discard() {
    for (const PendingRename& rename : pending_) temporaries_.discard(std::string(rename.temporary));
    for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder)
      (void)out_.remove_folder(*folder);
  }

  const Folder& out_;
  Temporaries& temporaries_;
  const StagingTree& tree_;
  BackgroundDurability& durability_;
  const std::set<std::string>& existing_;
  Renamer renamer_;  // objects go from a few staging folders to a few folders at a time
  std::vector<std::string> created_folders_;
  std::set<std::string> moved_folders_;  // mirrors moved into place whole
  std::mutex kept_mutex_;
  std::deque<std::string> kept_;  // temporary names made here, which pending_ views
  std::vector<PendingRename> pending_;
  bool committed_ = false;
};

}  // namespace

std::string next_staging_name() {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}/{}-{}", STAGING_FOLDER, ::getpid(), next.fetch_add(1));
}

Result<StoreCounts> store_distribution(const Folder& out, Temporaries& temporaries,
                                       const StagedCopies& staged, const PublishPlan& plan,
                                       const std::set<std::string>& existing,
                                       StageObserver& stages, std::stop_token stop) {
  auto history_url = next_history_url(out, existing, plan.manifest.bytes);
  if (!history_url) return std::unexpected(history_url.error());
  std::optional<PlannedDocument> history;
  if (*history_url) history = PlannedDocument{**history_url, plan.manifest.bytes};
  std::vector<std::string> documents{plan.manifest.url};
  for (const PlannedDocument& catalog : plan.catalogs) documents.push_back(catalog.url);
  if (history) documents.push_back(history->url);
  if (plan.signature) documents.push_back(plan.signature->url);
  for (const PlannedDocument& root : plan.roots) documents.push_back(root.url);

  Staging staging(out, temporaries, staged, existing);
  StoreCounts counts;
  if (auto made = staging.make_folders(plan, documents); !made) return std::unexpected(made.error());
  if (auto staged = staging.stage_objects(plan, counts, stages, stop); !staged)
    return std::unexpected(staged.error());
  for (const PlannedDocument& catalog : plan.catalogs) {
    if (auto staged = staging.stage_document(catalog, counts, staging.pending()); !staged)
      return std::unexpected(staged.error());
  }
  StoreCounts history_counts;  // the history entry is not counted as a document
  if (history) {
    if (auto staged = staging.stage_document(*history, history_counts, staging.pending()); !staged)
      return std::unexpected(staged.error());
  }
  // The roots a signature document lists are there before it is; they are
  // not counted as documents, and are kept when OUT holds them already.
  for (const PlannedDocument& root : plan.roots) {
    if (auto staged = staging.stage_document(root, history_counts, staging.pending()); !staged)
      return std::unexpected(staged.error());
  }
  // A new signature document also signs the live manifest, so it goes in
  // place before the new manifest does.
  if (plan.signature) {
    if (auto staged = staging.stage_document(*plan.signature, counts, staging.pending()); !staged)
      return std::unexpected(staged.error());
  }
  std::vector<PendingRename> manifest;
  if (auto staged = staging.stage_document(plan.manifest, counts, manifest); !staged)
    return std::unexpected(staged.error());
  if (stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
  if (auto committed = staging.commit(manifest, plan.remove_signature); !committed)
    return std::unexpected(committed.error());
  return counts;
}

}  // namespace mirrowpine_manifest::tool
