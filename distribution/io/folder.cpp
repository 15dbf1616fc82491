// Resolution beneath a folder, reads and temp-file-and-rename writes.
#include "io/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/safe_url.hpp"
#include "io/open_checked.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::uint64_t BENEATH_RESOLVE = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The kernel answers EAGAIN when a rename or mount anywhere on the machine
// ran while it resolved a ".." of the path, since it then cannot tell
// whether the ".." stayed beneath; asking again is the remedy it documents.
// A busy machine (parallel jobs renaming files) makes this common, so a
// few tries are made before the EAGAIN is reported as the failure it is.
constexpr int OPENAT2_TRIES = 64;

long openat2_call(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = BENEATH_RESOLVE;
  long fd = -1;
  for (int attempt = 0; attempt < OPENAT2_TRIES; ++attempt) {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

// Whether the kernel offers openat2 (asked once; a seccomp filter that
// refuses unknown calls with EPERM counts as lacking it).
bool kernel_has_openat2() {
  static const bool has = [] {
    const long fd = openat2_call(AT_FDCWD, ".", O_PATH | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    return errno != ENOSYS && errno != EPERM;
  }();
  return has;
}

// Opens `rel` component by component from `root`, refusing every symbolic
// link: intermediate components as folders with O_NOFOLLOW, the last one
// with `flags` | O_NOFOLLOW.
int open_without_links(int root, std::string_view rel, int flags, mode_t mode) {
  Fd held;
  int at = root;
  std::size_t start = 0;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    const std::string component(rel.substr(start, slash - start));
    Fd next(::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      struct stat info {};
      if (errno == ENOTDIR && ::fstatat(at, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    held = std::move(next);
    at = held.get();
  }
  const std::string last(rel.substr(start));
  Fd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  struct stat info {};
  if ((flags & O_PATH) != 0 && ::fstat(fd.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return fd.release();
}

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string joined(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

std::atomic<std::uint64_t> temporary_counter{0};

// What a temporary name adds to its destination's name at most: ".", then
// ".tmp-", a pid (at most 10 digits) and "-" and a counter (at most 20 digits).
constexpr std::size_t TEMPORARY_NAME_EXTRA = 1 + 5 + 10 + 1 + 20;

}  // namespace

// ---------------------------------------------------------------- opening

Result<Folder> Folder::open(const std::filesystem::path& path) {
  return open(path, kernel_has_openat2() ? Resolution::beneath : Resolution::no_links);
}

Result<Folder> Folder::open(const std::filesystem::path& path, Resolution resolution) {
  std::string name = path.string();
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  auto fd = std::make_shared<Fd>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid()) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: cannot open the folder: {}", name, errno_text(errno)));
  }
  return Folder(std::move(fd), std::move(name), resolution);
}

Result<Folder> Folder::create(const std::filesystem::path& path) {
  if (path.empty()) return fail(EXIT_USAGE, "an empty path names no folder");
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot create the folder: {}", path.string(), error.message()));
  }
  auto folder = open(path);
  if (!folder) return fail(EXIT_WRITE_FAILED, folder.error().message);
  return folder;
}

Result<Folder> Folder::subfolder(std::string_view rel_dir) const {
  if (auto checked = check(rel_dir); !checked) return std::unexpected(checked.error());
  auto fd = std::make_shared<Fd>(open_beneath(rel_dir, O_PATH | O_DIRECTORY));
  if (!fd->valid()) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {}", describe(rel_dir), open_failure_text(errno)));
  }
  return Folder(std::move(fd), describe(rel_dir), resolution_);
}

std::string Folder::describe(std::string_view rel) const {
  if (rel.empty()) return name_;
  return name_ == "/" ? fmt::format("/{}", rel) : fmt::format("{}/{}", name_, rel);
}

Result<void> Folder::check(std::string_view rel) const {
  if (std::string reason = url_refusal(rel); !reason.empty()) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: refused path: {}", describe(rel), reason));
  }
  return {};
}

int Folder::open_beneath(std::string_view rel, int flags, mode_t mode) const {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (resolution_ == Resolution::beneath) {
    return static_cast<int>(openat2_call(root_->get(), path.c_str(), flags | O_CLOEXEC, mode));
  }
  return open_without_links(root_->get(), path, flags, mode);
}

Result<std::pair<Fd, std::string>> Folder::open_parent(std::string_view rel, int flags) const {
  const auto [parent, last] = split_last(rel);
  Fd dir(open_beneath(parent, flags | O_DIRECTORY));
  if (!dir.valid()) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: {}", describe(parent), open_failure_text(errno)));
  }
  return std::pair{std::move(dir), std::string(last)};
}

// ---------------------------------------------------------------- reading

Result<bool> Folder::holds_entry(std::string_view rel) const {
  if (auto checked = check(rel); !checked) return std::unexpected(checked.error());
  const Fd held(open_beneath(rel, O_PATH | O_NOFOLLOW));
  if (held.valid()) return true;
  if (errno == ENOENT) return false;
  return fail(EXIT_WRITE_FAILED, fmt::format("{}: {}", describe(rel), open_failure_text(errno)));
}

Result<bool> Folder::holds_bytes(std::string_view rel, std::span<const std::uint8_t> bytes) const {
  auto found = find_regular(rel);
  if (!found) return fail(EXIT_WRITE_FAILED, found.error().message);
  if (!*found || (*found)->size != bytes.size()) return false;
  auto held = read_all(**found);
  return held && std::ranges::equal(*held, bytes);
}

Result<ReadFile> Folder::open_regular(std::string_view rel) const {
  if (auto checked = check(rel); !checked) return std::unexpected(checked.error());
  const std::function<int(int flags)> open = [&](int flags) { return open_beneath(rel, flags); };
  const std::function<bool(struct stat&)> by_handle = inspect_by_handle(open);
  if (resolution_ != Resolution::beneath) return open_checked(by_handle, open, describe(rel));
  // One fstatat that does not follow the last component takes no descriptor
  // from the process's file table, which threads opening many files at once
  // contend for; a probe by handle would take and release one per file.
  // The stat resolves without the beneath rule, so only its "a regular
  // file" is taken: the open that follows resolves beneath and must reach
  // that very file.  A link, another type or a failure is looked at again
  // by handle, which words the refusal as before.
  const std::string path(rel);
  const auto inspect = [&](struct stat& st) {
    if (::fstatat(root_->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      return true;
    return by_handle(st);
  };
  return open_checked(inspect, open, describe(rel));
}

Result<std::optional<ReadFile>> Folder::find_regular(std::string_view rel) const {
  auto file = open_regular(rel);
  if (!file && file.error().missing) return std::nullopt;
  return file;
}

Result<std::vector<std::uint8_t>> Folder::read_document(std::string_view rel,
                                                        std::uint64_t cap) const {
  auto file = open_regular(rel);
  if (!file) return std::unexpected(file.error());
  return read_all(*file, cap);
}

Result<void> Folder::read_document_pieces(std::string_view rel, const DocumentPieces& into,
                                          std::uint64_t cap) const {
  auto file = open_regular(rel);
  if (!file) return std::unexpected(file.error());
  return read_in_pieces(*file, into, cap);
}

Result<SizedDigest> Folder::hash_file(std::string_view rel, std::uint64_t expected_size) const {
  auto file = open_regular(rel);
  if (!file) return std::unexpected(file.error());
  if (file->size != expected_size) return SizedDigest{file->size, std::nullopt};
  auto found = hash_rest(*file);
  if (!found) return std::unexpected(found.error());
  if (found->size != expected_size) return SizedDigest{found->size, std::nullopt};
  return SizedDigest{found->size, found->digest};
}

// ---------------------------------------------------------------- writing

namespace {

std::unexpected<ToolError> write_failure(const std::string& described, std::string_view doing,
                                         int error) {
  if (error == EXDEV || error == ELOOP)
    return fail(EXIT_WRITE_FAILED, fmt::format("{}: {}", described, open_failure_text(error)));
  return fail(EXIT_WRITE_FAILED,
              fmt::format("{}: cannot {}: {}", described, doing, errno_text(error)));
}

}  // namespace

Result<std::vector<std::string>> Folder::make_folders(std::string_view rel_dir,
                                                      InTheWay in_the_way) const {
  if (auto checked = check(rel_dir); !checked) return std::unexpected(checked.error());
  std::vector<std::string> created;
  Fd held;
  int at = root_->get();
  std::size_t start = 0;
  bool replaced = false;  // the component's entry in the way, once
  while (start <= rel_dir.size()) {
    const std::size_t slash = std::min(rel_dir.find('/', start), rel_dir.size());
    const std::string component(rel_dir.substr(start, slash - start));
    const std::string so_far(rel_dir.substr(0, slash));
    if (::mkdirat(at, component.c_str(), 0755) == 0) {
      created.push_back(so_far);
    } else if (errno != EEXIST) {
      return write_failure(describe(so_far), "create the folder", errno);
    }
    Fd next(::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Only a link or a file in the component's place is "in the way"; any
      // other failure (out of file descriptors, say) is reported as itself.
      const int error = errno;
      struct stat info {};
      const bool in_way = (error == ENOTDIR || error == ELOOP) &&
                          ::fstatat(at, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
      if (in_way && in_the_way == InTheWay::replace && !replaced) {
        // The entry goes, not what a link names; the component is made
        // again on the next round.
        if (::unlinkat(at, component.c_str(), 0) != 0)
          return write_failure(describe(so_far), "remove what is in the way", errno);
        replaced = true;
        continue;
      }
      if (in_way) {
        return fail(
            EXIT_WRITE_FAILED,
            fmt::format("{}: in the way: {}", describe(so_far),
                        S_ISLNK(info.st_mode) ? "a symbolic link, not a folder" : "not a folder"));
      }
      return write_failure(describe(so_far), "open the folder", error);
    }
    held = std::move(next);
    at = held.get();
    start = slash + 1;
    replaced = false;
  }
  return created;
}

Result<void> Folder::check_destination(std::string_view rel) const {
  if (auto checked = check(rel); !checked) return checked;
  if (split_last(rel).second.size() + TEMPORARY_NAME_EXTRA > NAME_MAX) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: the name is too long to be written under a temporary name",
                            describe(rel)));
  }
  return {};
}

Result<TempFile> Folder::create_temp(std::string_view rel) const {
  if (auto checked = check_destination(rel); !checked) return std::unexpected(checked.error());
  const auto [parent, last] = split_last(rel);
  const std::string name = fmt::format(".{}.tmp-{}-{}", last, ::getpid(), temporary_counter++);
  const std::string temporary = joined(parent, name);
  Fd fd(open_beneath(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!fd.valid()) return write_failure(describe(rel), "create a temporary file", errno);
  return TempFile(*this, std::move(fd), temporary, std::string(rel));
}

Result<TempFile> Folder::open_kept(std::string_view rel, std::string_view destination) const {
  if (auto checked = check(rel); !checked) return std::unexpected(checked.error());
  if (auto checked = check(destination); !checked) return std::unexpected(checked.error());
  // Looked at before it is opened: opening a FIFO or a device to write may
  // block or act on it.
  const Fd probe(open_beneath(rel, O_PATH | O_NOFOLLOW));
  struct stat info {};
  if (probe.valid() && (::fstat(probe.get(), &info) != 0 || !S_ISREG(info.st_mode)))
    return fail(EXIT_WRITE_FAILED, fmt::format("{}: not a regular file", describe(rel)));
  Fd fd(open_beneath(rel, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) return write_failure(describe(rel), "open", errno);
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(EXIT_WRITE_FAILED, fmt::format("{}: not a regular file", describe(rel)));
  // Writing a file that has other names would change what they hold too.
  if (info.st_nlink > 1)
    return fail(EXIT_WRITE_FAILED, fmt::format("{}: the file has other names", describe(rel)));
  return TempFile(*this, std::move(fd), std::string(rel), std::string(destination));
}

Result<TempFile> Folder::link_temp(std::string_view from, std::string_view rel) const {
  if (auto checked = check(from); !checked) return std::unexpected(checked.error());
  if (auto checked = check_destination(rel); !checked) return std::unexpected(checked.error());
  const auto [parent, last] = split_last(rel);
  const std::string temporary =
      joined(parent, fmt::format(".{}.tmp-{}-{}", last, ::getpid(), temporary_counter++));
  auto source = open_parent(from, O_PATH);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(temporary, O_PATH);
  if (!target) return std::unexpected(target.error());
  const std::string name(split_last(temporary).second);
  if (::linkat(source->first.get(), source->second.c_str(), target->first.get(), name.c_str(),
               0) != 0)
    return write_failure(describe(rel), "link a temporary name", errno);
  return TempFile(*this, Fd(), temporary, std::string(rel));
}

Result<void> Folder::link(std::string_view from, std::string_view to) const {
  if (auto checked = check(from); !checked) return std::unexpected(checked.error());
  if (auto checked = check(to); !checked) return std::unexpected(checked.error());
  auto source = open_parent(from, O_PATH);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(to, O_PATH);
  if (!target) return std::unexpected(target.error());
  const auto link_once = [&] {
    return ::linkat(source->first.get(), source->second.c_str(), target->first.get(),
                    target->second.c_str(), 0) == 0;
  };
  if (link_once()) return {};
  // linkat never replaces: what is there goes first.  Someone linking the
  // same name meanwhile wins, which is as good.
  if (errno == EEXIST && ::unlinkat(target->first.get(), target->second.c_str(), 0) == 0 &&
      (link_once() || errno == EEXIST))
    return {};
  return write_failure(describe(to), "link", errno);
}

Result<void> Folder::remove_file(std::string_view rel) const {
  if (auto checked = check(rel); !checked) return std::unexpected(checked.error());
  auto parent = open_parent(rel, O_PATH);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0)
    return write_failure(describe(rel), "remove", errno);
  return {};
}

Result<bool> Folder::remove_file_if_present(std::string_view rel) const {
  auto held = holds_entry(rel);
  if (!held || !*held) return held;
  if (auto removed = remove_file(rel); !removed) return std::unexpected(removed.error());
  return true;
}

Result<void> Folder::rename(std::string_view from, std::string_view to) const {
  return renamer().rename(from, to);
}

Renamer Folder::renamer() const { return Renamer(*this); }

Result<int> Renamer::parent_of(std::string_view rel, std::string_view keep) {
  const std::string_view parent = split_last(rel).first;
  auto held = parents_.find(parent);
  if (held == parents_.end()) {
    if (parents_.size() >= MAX_OPEN_PARENTS)
      std::erase_if(parents_, [&](const auto& entry) { return entry.first != keep; });
    Fd dir(folder_.open_beneath(parent, O_PATH | O_DIRECTORY));
    if (!dir.valid()) {
      return fail(EXIT_WRITE_FAILED,
                  fmt::format("{}: {}", folder_.describe(parent), open_failure_text(errno)));
    }
    held = parents_.emplace(std::string(parent), std::move(dir)).first;
  }
  return held->second.get();
}

Result<void> Renamer::rename(std::string_view from, std::string_view to, InTheWay in_the_way) {
  auto renamed = rename_with(from, to, 0);
  if (renamed || in_the_way == InTheWay::refuse) return renamed;
  if (auto cleared = folder_.clear_folder_at(to); !cleared) return cleared;
  return rename_with(from, to, 0);
}

Result<void> Renamer::rename_new(std::string_view from, std::string_view to) {
  return rename_with(from, to, RENAME_NOREPLACE);
}

Result<void> Renamer::rename_with(std::string_view from, std::string_view to, unsigned flags) {
  if (auto checked = folder_.check(from); !checked) return std::unexpected(checked.error());
  if (auto checked = folder_.check(to); !checked) return std::unexpected(checked.error());
  auto source = parent_of(from);
  if (!source) return std::unexpected(source.error());
  auto target = parent_of(to, split_last(from).first);
  if (!target) return std::unexpected(target.error());
  const std::string from_name(split_last(from).second);
  const std::string to_name(split_last(to).second);
  if (::renameat2(*source, from_name.c_str(), *target, to_name.c_str(), flags) != 0)
    return write_failure(folder_.describe(to), "rename into place", errno);
  return {};
}

Result<void> Folder::sync_filesystem() const {
  // The root handle may be an O_PATH one, which syncfs does not take.
  Fd dir(open_beneath("", O_RDONLY | O_DIRECTORY));
  if (!dir.valid() || ::syncfs(dir.get()) != 0)
    return write_failure(name_, "sync the file system", errno);
  return {};
}

Result<void> Folder::remove_folder(std::string_view rel_dir) const {
  if (auto checked = check(rel_dir); !checked) return std::unexpected(checked.error());
  auto parent = open_parent(rel_dir, O_PATH);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) != 0)
    return write_failure(describe(rel_dir), "remove the folder", errno);
  return {};
}

Result<void> Folder::sync_dir(std::string_view rel_dir) const {
  if (!rel_dir.empty()) {
    if (auto checked = check(rel_dir); !checked) return std::unexpected(checked.error());
  }
  Fd dir(open_beneath(rel_dir, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return write_failure(describe(rel_dir), "open the folder", errno);
  if (::fsync(dir.get()) != 0) return write_failure(describe(rel_dir), "sync the folder", errno);
  return {};
}

namespace {

// How often a wait that can be stopped tries the lock again.
constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

// flock, tried again after a signal: 0, or the errno of the failure.
int flock_once(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// "pid 4242", as the lock file names its holder, or "another process".
std::string lock_holder(int fd) {
  char holder[24] = {};
  const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
  const std::string pid(holder, got > 0 ? static_cast<std::size_t>(got) : 0);
  const bool is_pid = !pid.empty() && pid.find_first_not_of("0123456789\n") == std::string::npos;
  return is_pid ? "pid " + pid.substr(0, pid.find('\n')) : "another process";
}

}  // namespace

Result<Lock> Folder::lock(std::string_view rel, const LockWaiting& waiting) const {
  if (auto checked = check(rel); !checked) return std::unexpected(checked.error());
  Fd fd(open_beneath(rel, O_RDWR | O_CREAT, 0644));
  if (!fd.valid()) return write_failure(describe(rel), "open the lock file", errno);
  int failure = flock_once(fd.get(), LOCK_EX | LOCK_NB);
  if (failure == EWOULDBLOCK) {
    const std::string holder = lock_holder(fd.get());
    if (!waiting.wait) {
      return fail(EXIT_BUSY, fmt::format("{}: locked by another process{}", describe(rel),
                                         holder.starts_with("pid ") ? " (" + holder + ")" : ""));
    }
    if (waiting.on_wait) waiting.on_wait(describe(rel), holder);
    if (!waiting.stop.stop_possible()) failure = flock_once(fd.get(), LOCK_EX);
    while (failure == EWOULDBLOCK) {
      if (waiting.stop.stop_requested())
        return fail(EXIT_STOPPED, fmt::format("{}: stopped while waiting for the lock", describe(rel)));
      std::this_thread::sleep_for(LOCK_POLL);
      failure = flock_once(fd.get(), LOCK_EX | LOCK_NB);
    }
  }
  if (failure != 0) return write_failure(describe(rel), "lock", failure);
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return write_failure(describe(rel), "write the lock file", errno);
  }
  return Lock(std::move(fd));
}

// ---------------------------------------------------------------- temporary files

TempFile::TempFile(TempFile&& other) noexcept
    : folder_(other.folder_),
      fd_(std::move(other.fd_)),
      temporary_(std::exchange(other.temporary_, {})),
      destination_(other.destination_),
      unsynced_(other.unsynced_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = other.folder_;
    fd_ = std::move(other.fd_);
    temporary_ = std::exchange(other.temporary_, {});
    destination_ = std::move(other.destination_);
    unsynced_ = other.unsynced_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

std::string TempFile::release() {
  fd_.close();
  return std::exchange(temporary_, {});
}

// create_temp names it ".NAME.tmp-PID-N" beside NAME.
std::string TempFile::destination_of(std::string_view temporary) {
  const auto [parent, name] = split_last(temporary);
  return joined(parent, name.substr(1, name.rfind(".tmp-") - 1));
}

void TempFile::discard() {
  if (temporary_.empty()) return;
  fd_.close();
  if (auto parent = folder_.open_parent(temporary_, O_PATH)) {
    ::unlinkat(parent->first.get(), parent->second.c_str(), 0);
  }
  temporary_.clear();
}

Result<void> TempFile::reopen(int flags) {
  fd_ = Fd(folder_.open_beneath(temporary_, flags));
  if (!fd_.valid()) return write_failure(folder_.describe(destination_), "reopen", errno);
  return {};
}

Result<void> TempFile::set_aside() {
  if (!fd_.valid()) return {};
  unsynced_ = true;
  if (fd_.close() != 0) return write_failure(folder_.describe(destination_), "close", errno);
  return {};
}

Result<void> TempFile::truncate() {
  if (!fd_.valid()) return reopen(O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
    return write_failure(folder_.describe(destination_), "truncate", errno);
  return {};
}

Result<void> TempFile::write(std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) {
    if (auto reopened = reopen(O_WRONLY | O_APPEND | O_NOFOLLOW); !reopened) return reopened;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      return write_failure(folder_.describe(destination_), "write", written < 0 ? errno : EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> TempFile::sync() {
  if (::fsync(fd_.get()) != 0) return write_failure(folder_.describe(destination_), "sync", errno);
  return {};
}

Result<void> TempFile::finish() {
  if (!fd_.valid() && unsynced_) {
    if (auto reopened = reopen(O_RDONLY | O_NOFOLLOW); !reopened) return reopened;
  }
  if (!fd_.valid()) return {};
  unsynced_ = false;
  if (auto synced = sync(); !synced) return synced;
  if (fd_.close() != 0) return write_failure(folder_.describe(destination_), "close", errno);
  return {};
}

Result<void> TempFile::rename_into_place(unsigned int flags) {
  if (auto finished = finish(); !finished) return finished;
  auto parent = folder_.open_parent(destination_, O_PATH);
  if (!parent) return std::unexpected(parent.error());
  const std::string temporary_name(split_last(temporary_).second);
  if (::renameat2(parent->first.get(), temporary_name.c_str(), parent->first.get(),
                  parent->second.c_str(), flags) != 0) {
    return write_failure(folder_.describe(destination_), "rename into place", errno);
  }
  temporary_.clear();
  return {};
}

Result<void> TempFile::commit() { return rename_into_place(0); }

Result<void> TempFile::commit_no_replace() { return rename_into_place(RENAME_NOREPLACE); }

Result<FileDigest> copy_hashing(ReadFile& from, TempFile& to) {
  return hash_into(from, [&](std::span<const std::uint8_t> piece) { return to.write(piece); });
}

// ---------------------------------------------------------------- walking

namespace {

EntryType entry_type(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

// The type of the entry `item` of the folder `dir_fd`: from the listing when
// the file system gives it, else from fstatat.  None when it has gone meanwhile.
std::optional<EntryType> listed_type(int dir_fd, const dirent& item) {
  if (item.d_type != DT_UNKNOWN) return entry_type(DTTOIF(item.d_type));
  struct stat info {};
  if (::fstatat(dir_fd, item.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return entry_type(info.st_mode);
}

}  // namespace

Result<void> Folder::walk(const std::function<bool(const WalkEntry&)>& visit,
                          WalkLimits limits) const {
  std::size_t entries = 0;
  bool stopped = false;
  // Walks the open folder `dir` (at `prefix`, `depth` folders down); owns dir.
  std::function<Result<void>(Fd, const std::string&, std::size_t)> walk_folder =
      [&](Fd dir, const std::string& prefix, std::size_t depth) -> Result<void> {
    const int dir_fd = dir.get();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir.release()), ::closedir);
    if (!listing)
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: cannot list: {}", describe(prefix), errno_text(errno)));
    while (const dirent* item = ::readdir(listing.get())) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > limits.max_entries) {
        return fail(EXIT_BAD_INPUT,
                    fmt::format("{}: more than {} entries", name_, limits.max_entries));
      }
      const auto type = listed_type(dir_fd, *item);
      if (!type) continue;  // gone meanwhile
      WalkEntry entry{joined(prefix, name), *type, dir_fd, item->d_name};
      if (!visit(entry)) {
        stopped = true;
        return {};
      }
      if (entry.type != EntryType::folder) continue;
      if (depth + 1 > limits.max_depth) {
        return fail(EXIT_BAD_INPUT, fmt::format("{}: folders nested more than {} deep",
                                                describe(entry.path), limits.max_depth));
      }
      Fd child(::openat(dir_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        return fail(EXIT_BAD_INPUT, fmt::format("{}: cannot open the folder: {}",
                                                describe(entry.path), errno_text(errno)));
      }
      if (auto walked = walk_folder(std::move(child), entry.path, depth + 1); !walked || stopped)
        return walked;
    }
    return {};
  };
  Fd top(::openat(root_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid())
    return fail(EXIT_BAD_INPUT, fmt::format("{}: cannot list: {}", name_, errno_text(errno)));
  return walk_folder(std::move(top), "", 0);
}

}  // namespace mirrowpine_manifest::tool
