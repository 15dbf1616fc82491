// Temporary files beneath DEST, checked, then renamed into place.
#include "base/safe_url.hpp"
#include "sync/mirror_store.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <mirrowpine_manifest/digest.hpp>
#include <set>
#include <string>

#include "io/durability.hpp"
#include "sync/held_objects.hpp"
#include "io/file_writing.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Streams one object to its file: a temporary file beside its URL, created
// when the body begins, or for a large object its partial body, opened
// then, which may hold the start of the body already (`held`).  The file is
// open only while the body streams in, so a sync holds a few descriptors
// (one per transfer running) however many objects it fetches.
class ObjectSink final : public transfer::BodySink {
 public:
  using Create = std::function<Result<TempFile>()>;
  using Keep = std::function<Result<void>()>;
  ObjectSink(ObjectRef object, const Folder& dest, std::optional<TempFile>& file,
             std::uint64_t held, Create create, Keep keep)
      : object_(std::move(object)),
        dest_(dest),
        file_(file),
        create_(std::move(create)),
        keep_(std::move(keep)),
        held_(held) {}

  Result<void> restart() override {
    // A partial body from an earlier run is emptied too.
    if (held_ > 0) {
      if (auto opened = open(); !opened) return opened;
    }
    if (file_) {
      if (auto truncated = file_->truncate(); !truncated) return truncated;
    }
    held_ = 0;
    return {};
  }

  Result<void> write(std::span<const std::uint8_t> piece) override {
    if (held_ + piece.size() > object_.size) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: more than the {} bytes expected", object_.url, object_.size));
    }
    if (auto opened = open(); !opened) return opened;
    if (auto written = file_->write(piece); !written) return written;
    held_ += piece.size();
    return {};
  }

  std::uint64_t bytes_held() const override { return held_; }

  // Checks the size, then the digest of what the file holds (read back from
  // the page cache, off the thread that receives; a resumed body's earlier
  // part with it), and starts its write-out so the sync at commit finds
  // most of it on the disk.
  Result<void> finish() override {
    if (auto opened = open(); !opened) return opened;
    if (auto set_aside = file_->set_aside(); !set_aside) return set_aside;
    if (held_ != object_.size) {
      return fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes but {} expected", object_.url, held_,
                                              object_.size));
    }
    auto written = dest_.open_regular(file_->temporary());
    if (!written) return fail(EXIT_WRITE_FAILED, written.error().message);
    auto found = hash_rest(*written);
    if (!found) return fail(EXIT_WRITE_FAILED, found.error().message);
    start_writeback(written->fd.get());
    if (found->size != held_) {
      return fail(EXIT_WRITE_FAILED, fmt::format("{}: {} bytes written, {} read back",
                                                 dest_.describe(file_->destination()), held_,
                                                 found->size));
    }
    if (!digest_matches(object_, found->digest)) {
      // Wrong bytes are not kept, not even as a partial body for a later
      // run.  What the sink counts as held stays until the fetch restarts
      // it, which keeps the fetch's progress in step.
      if (auto emptied = file_->truncate(); !emptied) return emptied;
      if (auto set_aside = file_->set_aside(); !set_aside) return set_aside;
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: the bytes do not have the digest {}", object_.url,
                              object_.digest));
    }
    return keep_();
  }

 private:
  // Creates or opens the file when the body begins.
  Result<void> open() {
    if (file_) return {};
    auto created = create_();
    if (!created) return std::unexpected(created.error());
    file_.emplace(std::move(*created));
    return {};
  }

  ObjectRef object_;
  const Folder& dest_;
  std::optional<TempFile>& file_;
  Create create_;
  Keep keep_;
  std::uint64_t held_ = 0;
};

}  // namespace

struct MirrorStaging::Sink {
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  Sink() = default;
  // A partial body stays for the next run, whatever stopped this one: it is
  // the tool's own state, and removing it would throw away what the user
  // already waited for.  So on a stop signal too (which never removes it).
  ~Sink() {
    if (!partial.empty() && file) file->release();
  }

  ObjectRef object;
  std::optional<TempFile> file;  // none until its body begins
  std::string partial;  // the file's path in the partial folder while it is there
  std::unique_ptr<ObjectSink> sink;
};

MirrorStaging::MirrorStaging(Folder dest) : dest_(std::move(dest)) {}

// A staging that was not committed leaves DEST as it found it: its
// temporary files go (the sinks' and documents' with them, the kept ones
// by name), then the folders it made, deepest first, as far as they are
// empty.
MirrorStaging::~MirrorStaging() {
  if (committed_) return;
  sinks_.clear();
  documents_.clear();
  (void)objects_.for_each([&](std::string_view temporary) -> Result<void> {
    (void)dest_.remove_file(temporary);
    return {};
  });
  for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder)
    (void)dest_.remove_folder(*folder);
}

bool digest_matches(const ObjectRef& object, const Sha256Digest& found) {
  return digest_text_matches(object, hex_lower(found));
}

bool digest_text_matches(const ObjectRef& object, std::string_view text) {
  return object.truncated ? text.substr(0, object.digest.size()) == object.digest
                          : text == object.digest;
}

bool MirrorStaging::holds(const ObjectRef& object) const {
  auto found = dest_.hash_file(object.url, object.size);
  return found && found->digest && digest_matches(object, *found->digest);
}

Result<void> MirrorStaging::make_parent(std::string_view url) {
  const std::string parent = parent_of(url);
  if (parent.empty()) return {};
  const std::lock_guard lock(folders_mutex_);
  if (made_folders_.contains(parent)) return {};
  // A link or file where a folder belongs is replaced: DEST is repaired.
  auto made = dest_.make_folders(parent, InTheWay::replace);
  if (!made) return std::unexpected(made.error());
  created_folders_.insert(created_folders_.end(), made->begin(), made->end());
  made_folders_.insert(parent);
  return {};
}

Result<TempFile> MirrorStaging::temporary_for(std::string_view url) {
  if (auto made_parent = make_parent(url); !made_parent)
    return std::unexpected(made_parent.error());
  return dest_.create_temp(url);
}

std::optional<std::string> MirrorStaging::partial_for(const ObjectRef& object) {
  if (object.size <= PARTIAL_BODY_MIN_BYTES) return std::nullopt;
  auto name = held_name(object);
  if (!name) return std::nullopt;
  // Two URLs of one content in a batch: the second streams to a temporary file.
  const std::lock_guard lock(held_mutex_);
  if (!partials_.insert(*name).second) return std::nullopt;
  return partial_path(*name);
}

// A partial body from an earlier run is opened now, for its size (the
// fetch asks for what follows), and set aside; one longer than the object
// is no start of it and is emptied.  A missing one is created when the body
// begins.  When what is there cannot be written (not a regular file, or one
// with other names), it is left alone and the body goes to a temporary
// file beside its URL.
Result<std::uint64_t> MirrorStaging::open_partial(Sink& staged, const std::string& partial) {
  auto present = dest_.holds_entry(partial);
  if (!present) return 0;
  if (*present) {
    auto file = dest_.open_kept(partial, staged.object.url);
    if (!file) return 0;
    staged.file.emplace(std::move(*file));
  }
  staged.partial = partial;  // from here on, kept whatever happens
  if (auto made = make_parent(staged.object.url); !made) return std::unexpected(made.error());
  if (!staged.file) return 0;
  struct stat info {};
  if (::fstat(staged.file->fd(), &info) != 0) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot read its size: {}", dest_.describe(partial),
                            errno_text(errno)));
  }
  std::uint64_t held = static_cast<std::uint64_t>(info.st_size);
  if (held > staged.object.size) {
    if (auto emptied = staged.file->truncate(); !emptied) return std::unexpected(emptied.error());
    held = 0;
  }
  if (auto set_aside = staged.file->set_aside(); !set_aside)
    return std::unexpected(set_aside.error());
  return held;
}

Result<transfer::BodySink*> MirrorStaging::object_sink(const ObjectRef& object) {
  if (auto checked = dest_.check_destination(object.url); !checked)
    return std::unexpected(checked.error());
  if (!held_folders_made_) {
    for (const std::string_view folder : {PARTIAL_FOLDER, VERIFIED_FOLDER}) {
      if (auto made = dest_.make_folders(folder, InTheWay::replace); !made)
        return std::unexpected(made.error());
    }
    held_folders_made_ = true;
  }
  auto staged = std::make_unique<Sink>();
  staged->object = object;
  std::uint64_t held = 0;
  if (auto partial = partial_for(object)) {
    auto held_partial = open_partial(*staged, *partial);
    if (!held_partial) return std::unexpected(held_partial.error());
    held = *held_partial;
  }
  Sink* raw = staged.get();
  ObjectSink::Create create = [this, raw]() -> Result<TempFile> {
    if (!raw->partial.empty()) return dest_.open_kept(raw->partial, raw->object.url);
    return temporary_for(raw->object.url);
  };
  staged->sink = std::make_unique<ObjectSink>(object, dest_, staged->file, held, std::move(create),
                                              [this, raw] { return hold_checked(*raw); });
  transfer::BodySink* sink = staged->sink.get();
  sinks_.push_back(std::move(staged));
  return sink;
}

bool MirrorStaging::place_if_new(TempFile& file) {
  Renamer renamer = dest_.renamer();
  if (!renamer.rename_new(file.temporary(), file.destination())) return false;
  file.release();
  const std::lock_guard lock(placed_mutex_);
  placed_.add(file.destination());
  placed_folders_.insert(parent_of(file.destination()));
  return true;
}

Result<void> MirrorStaging::hold_checked(Sink& staged) {
  if (place_if_new(*staged.file)) {
    staged.partial.clear();
    return {};
  }
  // The URL holds the previous mirror's object: a checked partial body
  // moves beside it, as any other body waits for the commit.
  if (!staged.partial.empty()) {
    auto temporary = temporary_for(staged.object.url);
    if (!temporary) return std::unexpected(temporary.error());
    // Closed first: renamed over, its descriptor would hold the empty file.
    if (auto set_aside = temporary->set_aside(); !set_aside) return set_aside;
    if (auto moved = dest_.rename(staged.partial, temporary->temporary()); !moved) return moved;
    staged.file->release();
    staged.file = std::move(*temporary);
    staged.partial.clear();
  }
  auto name = held_name(staged.object);
  if (!name) return {};
  const std::string verified = verified_path(*name);
  if (auto linked = dest_.link(staged.file->temporary(), verified); !linked) return linked;
  const std::lock_guard lock(held_mutex_);
  verified_.add(verified);
  return {};
}

Result<bool> MirrorStaging::take_verified(const ObjectRef& object) {
  auto name = held_name(object);
  if (!name) return false;
  const std::string verified = verified_path(*name);
  // A regular file of its own, never a link: linked to the object's URL,
  // a link would put a link there.
  const Fd probe(dest_.open_beneath(verified, O_PATH | O_NOFOLLOW));
  struct stat info {};
  if (!probe.valid() || ::fstat(probe.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto found = dest_.hash_file(verified, object.size);
  if (!found || !found->digest || !digest_matches(object, *found->digest)) return false;
  if (auto checked = dest_.check_destination(object.url); !checked)
    return std::unexpected(checked.error());
  if (auto made = make_parent(object.url); !made) return std::unexpected(made.error());
  auto file = dest_.link_temp(verified, object.url);
  if (!file) return std::unexpected(file.error());
  if (place_if_new(*file)) return true;
  const std::lock_guard lock(temporaries_mutex_);
  objects_.add(file->release());
  return true;
}

Result<void> MirrorStaging::keep_fetched() {
  {
    const std::lock_guard lock(temporaries_mutex_);
    for (const auto& staged : sinks_) {
      if (!staged->file) continue;
      // Placed already (place_if_new) when the name comes back empty.
      if (std::string temporary = staged->file->release(); !temporary.empty())
        objects_.add(std::move(temporary));
    }
    sinks_.clear();
  }
  const std::lock_guard lock(held_mutex_);
  partials_.clear();
  if (verified_.size() == 0) return {};
  // The batch's files, then the folder's names.  Until then a power cut may
  // cost a name or leave one on bytes that were never written: the next
  // sync checks the digest of what it takes from the folder, and fetches
  // anything else.
  if (auto durable = make_durable(dest_, verified_, {}); !durable) return durable;
  verified_.clear();
  return dest_.sync_dir(VERIFIED_FOLDER);
}

Result<void> MirrorStaging::stage_document(std::string_view url,
                                           std::span<const std::uint8_t> bytes) {
  auto file = document_file(url);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return stage_document(std::move(*file));
}

Result<TempFile> MirrorStaging::document_file(std::string_view url) {
  // A folder where the document belongs would fail its rename into place
  // (an object's rename clears one as it fails: objects are many).
  auto file = temporary_for(url);
  if (!file) return file;
  if (auto cleared = dest_.clear_folder_at(url); !cleared) return std::unexpected(cleared.error());
  return file;
}

Result<void> MirrorStaging::stage_document(TempFile file) {
  if (auto set_aside = file.set_aside(); !set_aside) return set_aside;
  documents_.push_back(std::move(file));
  return {};
}

// Through one Renamer, which keeps the folders it opened; the folders are
// made durable after.
Result<void> MirrorStaging::rename_objects() {
  std::set<std::string> folders = placed_folders_;
  Renamer renamer = dest_.renamer();
  auto renamed = objects_.for_each([&](std::string_view temporary) -> Result<void> {
    const std::string destination = TempFile::destination_of(temporary);
    folders.insert(parent_of(destination));
    return renamer.rename(temporary, destination, InTheWay::replace);
  });
  if (!renamed) return renamed;
  {
    const std::lock_guard lock(temporaries_mutex_);
    objects_.clear();  // in place: no longer temporary files
  }
  return make_durable(dest_, std::vector<std::string>(folders.begin(), folders.end()));
}

Result<void> MirrorStaging::commit(const std::function<Result<void>()>& before_last) {
  std::vector<std::string> documents;
  for (const TempFile& file : documents_) documents.push_back(file.temporary());
  // Objects placed as they were checked are made durable as the others are,
  // by a few fsyncs or one syncfs, and so are their folders below.
  if (auto durable = make_durable(dest_, placed_); !durable) return durable;
  if (auto durable = make_durable(dest_, objects_, documents); !durable) return durable;
  for (TempFile& file : documents_) file.mark_durable();
  // Objects, then every document but the last, then the last (the
  // manifest): each group is durable before the next one is renamed.
  if (auto renamed = rename_objects(); !renamed) return renamed;
  const auto rename_documents = [&](std::size_t from, std::size_t to) -> Result<void> {
    std::set<std::string> folders;
    for (std::size_t i = from; i < to; ++i) {
      if (auto committed = documents_[i].commit(); !committed) return committed;
      folders.insert(parent_of(documents_[i].destination()));
    }
    return make_durable(dest_, std::vector<std::string>(folders.begin(), folders.end()));
  };
  const std::size_t last = documents_.empty() ? 0 : documents_.size() - 1;
  if (auto done = rename_documents(0, last); !done) return done;
  if (auto done = before_last(); !done) return done;
  auto placed = rename_documents(last, documents_.size());
  committed_ = placed.has_value();
  return placed;
}

}  // namespace mirrowpine_manifest::tool
