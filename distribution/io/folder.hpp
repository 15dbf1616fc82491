// A directory handle that keeps every file operation beneath its folder.
//
// The folder itself is named by the user and may be reached through symbolic
// links (their choice).  Everything beneath it is named by a relative URL,
// checked by url_refusal (safe_url.hpp), and resolved with openat2
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a link that stays inside is
// followed, one that leads outside is refused.  Where the kernel lacks
// openat2, each component is opened with O_NOFOLLOW and every symbolic link
// is refused.  Only regular files are opened for reading; writes go to a
// temporary file renamed into place.  Nothing is created, replaced or removed
// outside the folder, whatever links it holds.  Messages name the path as
// FOLDER/RELATIVE and never carry the content of a file outside.
//
// A Folder is cheap to copy (it shares one descriptor) and its const
// functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "base/wait_notice.hpp"
#include "io/fd.hpp"
#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

class TempFile;
class Lock;
class Renamer;

// How paths beneath a folder are resolved.
enum class Resolution {
  beneath,   // openat2: links that stay inside are followed
  no_links,  // per-component O_NOFOLLOW walk: every link is refused
};

// The size and, when the size was the expected one, the digest of a file.
struct SizedDigest {
  std::uint64_t size = 0;
  std::optional<Sha256Digest> digest;  // none when the size differed: nothing was read
};

enum class EntryType { file, folder, link, other };

// Whether and how Folder::lock waits for another process's lock.
struct LockWaiting {
  bool wait = false;
  WaitNotice on_wait{};  // told once, before the wait
  // Ends the wait with EXIT_STOPPED; checked every LOCK_POLL.  Without a
  // token that can be stopped, the wait blocks in flock.
  std::stop_token stop{};
};

struct WalkEntry {
  std::string path;  // relative to the folder, '/'-separated
  EntryType type = EntryType::other;
  // The open folder that holds the entry and its name there, valid during
  // the visit only: for an fstatat that need not resolve the whole path.
  int folder_fd = -1;
  const char* name = nullptr;
};

// A walk ends with an error past these, so that no folder makes it run
// without bound.  The entries leave room for a source tree or a mirror of
// 10,000,000 objects with their folders, and for the objects of the earlier
// manifests a mirror keeps.
// What make_folders does with a link, file or other non-folder where a
// folder belongs.
enum class InTheWay { refuse, replace };

struct WalkLimits {
  std::size_t max_depth = 64;
  std::size_t max_entries = 100'000'000;
};

class Folder {
 public:
  // Opens the folder at `path`, resolving with openat2 when the kernel has it.
  static Result<Folder> open(const std::filesystem::path& path);
  static Result<Folder> open(const std::filesystem::path& path, Resolution resolution);
  // Creates `path` and its missing parents (the user's path), then opens it.
  static Result<Folder> create(const std::filesystem::path& path);

  // The folder at `rel_dir` beneath, as a Folder of its own, resolved as
  // any path beneath is; messages name its paths FOLDER/rel_dir/RELATIVE.
  Result<Folder> subfolder(std::string_view rel_dir) const;

  // "FOLDER/rel", the way messages name a path beneath.
  std::string describe(std::string_view rel) const;

  // --- Reading ---
  // The regular file at `rel`; refuses links that leave, and anything else
  // than a regular file, without opening it.
  Result<ReadFile> open_regular(std::string_view rel) const;
  // Like open_regular, but none when nothing exists at `rel`.
  Result<std::optional<ReadFile>> find_regular(std::string_view rel) const;
  // Whether anything (a link included, not followed) exists at `rel`; false
  // when a folder on the way is missing.
  Result<bool> holds_entry(std::string_view rel) const;
  // Whether `rel` is a regular file holding exactly `bytes`; false when
  // nothing is there.
  Result<bool> holds_bytes(std::string_view rel, std::span<const std::uint8_t> bytes) const;
  // The whole file, refused above `cap` bytes with a message naming the cap.
  Result<std::vector<std::uint8_t>> read_document(std::string_view rel,
                                                  std::uint64_t cap = MAX_DOCUMENT_BYTES) const;
  // The file in pieces (read_in_pieces), under the same cap.
  Result<void> read_document_pieces(std::string_view rel, const DocumentPieces& into,
                                    std::uint64_t cap = MAX_DOCUMENT_BYTES) const;
  // The file's size, and its digest only when the size is `expected_size`.
  Result<SizedDigest> hash_file(std::string_view rel, std::uint64_t expected_size) const;

  // --- Writing ---
  // Creates the folders of `rel_dir` that are missing, one component at a
  // time; refuses a link or a non-folder on the way, or with
  // InTheWay::replace removes it (the entry itself, never what a link
  // names) and creates the folder in its place.  Returns the folders
  // created, parents first.
  Result<std::vector<std::string>> make_folders(std::string_view rel_dir,
                                                InTheWay in_the_way = InTheWay::refuse) const;
  // Removes a folder at `rel`, with everything beneath it, where a file
  // belongs, so that a file can be renamed into its place; links are
  // removed, never followed.  Anything else at `rel` is left for the rename
  // to replace.  (in_the_way.cpp)
  Result<void> clear_folder_at(std::string_view rel) const;
  // Fails when `rel` is refused, or when its name is too long for the
  // temporary name it is first written under (whatever the pid and counter):
  // lets a writer refuse a destination before it writes anything.
  Result<void> check_destination(std::string_view rel) const;
  // A new temporary file in the folder of `rel`, to become `rel` on commit.
  Result<TempFile> create_temp(std::string_view rel) const;
  // The regular file at `rel` (created empty when missing) opened to append
  // to, as a TempFile that becomes `destination` on commit: for a file its
  // writer keeps across runs under a name of its own.  Like any TempFile it
  // is removed on destruction; release() keeps it.  Anything else than a
  // regular file at `rel` (never opened), or one with other names (hard
  // links), is refused.
  Result<TempFile> open_kept(std::string_view rel, std::string_view destination) const;
  // A new temporary name beside `rel` for the file at `from`: a hard link,
  // so both names hold the one file, which becomes `rel` on commit.
  Result<TempFile> link_temp(std::string_view from, std::string_view rel) const;
  // Gives the file at `from` the name `to` as well (a hard link), replacing
  // a file at `to`.
  Result<void> link(std::string_view from, std::string_view to) const;
  Result<void> remove_file(std::string_view rel) const;
  // remove_file when something is at `rel`; whether something was.
  Result<bool> remove_file_if_present(std::string_view rel) const;
  // Removes the empty folder `rel_dir`.
  Result<void> remove_folder(std::string_view rel_dir) const;
  // Renames `from` to `to`, both beneath, replacing a file at `to`.  The
  // folders still need sync_dir or sync_filesystem.
  Result<void> rename(std::string_view from, std::string_view to) const;
  // For many renames between a few folders (see Renamer).
  Renamer renamer() const;
  // syncfs(2) of the folder's file system: makes every write, rename and
  // removal on it durable at once, cheaper than an fsync per file.
  Result<void> sync_filesystem() const;
  // fsync of the folder `rel_dir` ("" for the folder itself): makes renames
  // and removals in it durable.
  Result<void> sync_dir(std::string_view rel_dir) const;
  // An exclusive flock on the file `rel` (created if missing), holding this
  // process's pid.  When another process holds it: without `waiting.wait`,
  // fails at once with EXIT_BUSY, naming the holder's pid; with it, tells
  // waiting.on_wait and waits.
  Result<Lock> lock(std::string_view rel, const LockWaiting& waiting = {}) const;

  // --- Walking ---
  // Calls visit for every entry beneath, parents before children, without
  // following any link; fails beyond the limits.  visit returns false to stop.
  Result<void> walk(const std::function<bool(const WalkEntry&)>& visit,
                    WalkLimits limits = {}) const;

  // Opens `rel` beneath the folder with `flags` (O_CLOEXEC added): a
  // descriptor or -1 with errno set.  `rel` must be a checked relative URL.
  int open_beneath(std::string_view rel, int flags, mode_t mode = 0) const;

 private:
  friend class TempFile;
  friend class Renamer;
  Folder(std::shared_ptr<const Fd> root, std::string name, Resolution resolution)
      : root_(std::move(root)), name_(std::move(name)), resolution_(resolution) {}

  Result<void> check(std::string_view rel) const;
  // The parent folder of `rel` opened with `flags`, and the last component.
  Result<std::pair<Fd, std::string>> open_parent(std::string_view rel, int flags) const;

  std::shared_ptr<const Fd> root_;
  std::string name_;
  Resolution resolution_;
};

// A file being written under a hidden temporary name beside its destination
// (.NAME.tmp-PID-COUNTER).  Removed on destruction unless committed.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  // Removes the file held so far (unless committed), then takes `other`'s.
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Open until set_aside(), finish() or commit(); -1 after.
  int fd() const { return fd_.get(); }
  // Appends `bytes`, reopening a file that was set aside.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Empties the file, reopening it when it was set aside.
  Result<void> truncate();
  // Closes the descriptor without syncing, so that many staged files need
  // not hold one each; write() and finish() reopen the file.
  Result<void> set_aside();
  // The file, set aside, was made durable another way (make_durable of its
  // temporary path): finish() and commit() do not sync it again.
  void mark_durable() { unsynced_ = false; }
  // fsync of the file's content.
  Result<void> sync();
  // sync() and close: no descriptor is held after (the file is still removed
  // on destruction unless committed).  Done by commit() when not yet done;
  // a file set aside is reopened to be synced.
  Result<void> finish();
  // Renames the file to its destination, replacing what is there (a link
  // there is replaced, never followed).  The folder still needs sync_dir.
  Result<void> commit();
  // Like commit, but fails when the destination exists.
  Result<void> commit_no_replace();
  const std::string& destination() const { return destination_; }
  // Where the file is until commit(), relative to the folder.
  const std::string& temporary() const { return temporary_; }
  // Gives the file up, closed, under its temporary name: this object
  // neither removes nor commits it any more.  Returns that name.
  std::string release();
  // The destination of `temporary`, a name Folder::create_temp made.
  static std::string destination_of(std::string_view temporary);

 private:
  friend class Folder;
  TempFile(Folder folder, Fd fd, std::string temporary, std::string destination)
      : folder_(std::move(folder)),
        fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        destination_(std::move(destination)) {}
  Result<void> rename_into_place(unsigned int flags);
  Result<void> reopen(int flags);
  void discard();

  Folder folder_;
  Fd fd_;
  std::string temporary_;    // relative to the folder; empty once committed or moved
  std::string destination_;  // relative to the folder
  bool unsynced_ = false;     // set aside since its last write, not yet synced
};

// Renames beneath a folder, as Folder::rename does, keeping the parent
// folders it opened (up to MAX_OPEN_PARENTS): a batch of renames ordered by
// folder then costs one system call each instead of five, and holds a
// bounded number of descriptors however many folders it touches.  Not
// thread-safe.
class Renamer {
 public:
  static constexpr std::size_t MAX_OPEN_PARENTS = 16;

  explicit Renamer(Folder folder) : folder_(std::move(folder)) {}
  // Replaces a file at `to`; with InTheWay::replace, a folder at `to` too
  // (Folder::clear_folder_at), once the rename has found it there.
  Result<void> rename(std::string_view from, std::string_view to,
                      InTheWay in_the_way = InTheWay::refuse);
  // Fails, replacing nothing, when anything exists at `to`: for moving a
  // whole folder into place.
  Result<void> rename_new(std::string_view from, std::string_view to);

 private:
  // The descriptor of the parent folder of `rel`, opened on first use.  When
  // MAX_OPEN_PARENTS are open, all but `keep`'s are closed first.
  Result<int> parent_of(std::string_view rel, std::string_view keep = {});
  Result<void> rename_with(std::string_view from, std::string_view to, unsigned flags);

  Folder folder_;
  std::map<std::string, Fd, std::less<>> parents_;
};

// An exclusive flock, released on destruction.
class Lock {
 public:
  explicit Lock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// Copies `from` into `to` in pieces, hashing what it copies.
Result<FileDigest> copy_hashing(ReadFile& from, TempFile& to);

}  // namespace mirrowpine_manifest::tool
