// Pushing a distribution into object storage, in an order that keeps the
// store's distribution whole.
#include "sync/store_push.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mirrowpine_manifest/digest.hpp>
#include <mutex>
#include <optional>
#include <set>

#include "base/fingerprint_set.hpp"
#include "base/parallel.hpp"
#include "io/fd.hpp"
#include "io/file_reading.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"
#include "places/origin.hpp"
#include "s3/client.hpp"
#include "s3/digests.hpp"
#include "s3/lease.hpp"
#include "trust/root.hpp"
#include "trust/signature_document.hpp"
#include "s3/s3_location.hpp"
#include "s3/s3_origin.hpp"
#include "sync/incoming.hpp"
#include "sync/store_fence.hpp"
#include "sync/store_held_catalogs.hpp"
#include "trust/signature_document.hpp"
#include "trust/trust.hpp"
#include "sync/mirror_store.hpp"
#include "sync/transfer_plan.hpp"
#include "sync/upload_queue.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace fs = std::filesystem;

// Objects of an HTTP or s3:// origin checked and fetched at once (a
// folder's go up one by one from their files, want_from()).  The upload
// queue holds as many again, so local copies exist for about two batches at
// a time.
constexpr std::size_t BATCH_OBJECTS = 64;
constexpr std::uint64_t BATCH_BYTES = 512ull << 20;

Result<void> local_failure(const std::string& what, int error) {
  return fail(EXIT_WRITE_FAILED, fmt::format("{}: {}", what, std::strerror(error)));
}

constexpr std::string_view WORK_PREFIX = "mirrowpine-push-";

// Removes the work folders in `parent` of pushes that ended without
// removing theirs (killed): named with a pid no process has any more.
void reclaim_work_folders(const fs::path& parent) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(WORK_PREFIX) || !entry.is_directory(error) || entry.is_symlink(error))
      continue;
    const std::string_view rest = std::string_view(name).substr(WORK_PREFIX.size());
    long pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// A private folder for the push's local copies, removed with everything in
// it; named with the pid, so that a later push removes it should this one
// be killed.
class WorkFolder {
 public:
  static Result<std::unique_ptr<WorkFolder>> make() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path parent = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
    reclaim_work_folders(parent);
    std::string pattern =
        (parent / fmt::format("{}{}-XXXXXX", WORK_PREFIX, ::getpid())).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(EXIT_WRITE_FAILED, fmt::format("cannot make a temporary folder in {}: {}",
                                                 fs::path(pattern).parent_path().string(),
                                                 std::strerror(errno)));
    }
    return std::unique_ptr<WorkFolder>(new WorkFolder(pattern));
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path next_file() { return path_ / std::to_string(counter_++); }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  std::atomic<std::uint64_t> counter_{0};
};

// Whether a body of `size` bytes with `digest` is `object` as its catalog
// gives it.
Result<void> check_body(const ObjectRef& object, std::uint64_t size, std::string_view digest) {
  if (size != object.size) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes, not the {} its catalog gives",
                                            object.url, size, object.size));
  }
  if (!digest_text_matches(object, digest)) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: its digest is not the one its catalog gives", object.url));
  }
  return {};
}

// The digests a folder object goes up with, taken in one read and checked
// against its catalog: the whole's, and each part's when it goes in parts.
Result<s3::PartDigests> checked_digests(const s3::Client& client, const ObjectRef& object,
                                        ReadFile& file) {
  if (!client.in_parts(object.size)) {
    auto hashed = hash_rest(file);
    if (!hashed) return std::unexpected(hashed.error());
    s3::PartDigests digests{hex_lower(hashed->digest), {}};
    if (auto checked = check_body(object, hashed->size, digests.whole); !checked)
      return std::unexpected(checked.error());
    return digests;
  }
  if (file.size != object.size) return std::unexpected(check_body(object, file.size, {}).error());
  auto digests = s3::file_part_sha256_hex(file.fd.get(), object.size,
                                          client.part_bytes_for(object.size));
  if (!digests) {
    return fail(EXIT_BAD_INPUT, fmt::format("{}: cannot read: {}", file.name,
                                            digests.error().message));
  }
  if (auto checked = check_body(object, object.size, digests->whole); !checked)
    return std::unexpected(checked.error());
  return std::move(*digests);
}

// An object's body into a local file, checked by size and digest.
class FileSink final : public transfer::BodySink {
 public:
  FileSink(fs::path path, ObjectRef object) : path_(std::move(path)), object_(std::move(object)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> restart() override {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return local_failure(path_.string(), errno);
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      return local_failure(path_.string(), errno);
    held_ = 0;
    hasher_ = Sha256();
    return {};
  }
  Result<void> write(std::span<const std::uint8_t> piece) override {
    if (held_ + piece.size() > object_.size) {
      return fail(EXIT_BAD_INPUT, fmt::format("{}: longer than its {} bytes", object_.url,
                                              object_.size));
    }
    hasher_.update(piece);
    while (!piece.empty()) {
      const ssize_t written = ::write(fd_, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return local_failure(path_.string(), errno);
      piece = piece.subspan(static_cast<std::size_t>(written));
      held_ += static_cast<std::uint64_t>(written);
    }
    return {};
  }
  std::uint64_t bytes_held() const override { return held_; }
  Result<void> finish() override {
    sha256_ = hex_lower(hasher_.finish());
    if (auto checked = check_body(object_, held_, sha256_); !checked) return checked;
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  const fs::path& path() const { return path_; }
  const ObjectRef& object() const { return object_; }
  // The body's SHA-256 in hex, once finished.
  const std::string& sha256() const { return sha256_; }

 private:
  fs::path path_;
  ObjectRef object_;
  std::string sha256_;
  int fd_ = -1;
  std::uint64_t held_ = 0;
  Sha256 hasher_;
};

// The origin's documents, each catalog copied to a local file as it passes
// on to the reader, for the upload after the objects.
class SpoolSource final : public DocumentSource {
 public:
  SpoolSource(const DocumentSource& origin, WorkFolder& work) : origin_(origin), work_(work) {}

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    std::vector<std::uint8_t> bytes;
    const DocumentPieces whole{[&](std::uint64_t) -> Result<void> {
                                 bytes.clear();
                                 return {};
                               },
                               [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                 bytes.insert(bytes.end(), piece.begin(), piece.end());
                                 return {};
                               }};
    if (auto read = read_document_pieces(url, whole); !read) return std::unexpected(read.error());
    return bytes;
  }

  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override {
    const fs::path path = work_.next_file();
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) return local_failure(path.string(), errno);
    std::uint64_t length = 0;
    Sha256 hasher;
    const DocumentPieces spooled{
        [&](std::uint64_t size) -> Result<void> {
          length = size;
          hasher = Sha256();
          if (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)
            return local_failure(path.string(), errno);
          return into.begin(size);
        },
        [&](std::span<const std::uint8_t> piece) -> Result<void> {
          for (auto rest = piece; !rest.empty();) {
            const ssize_t written = ::write(file.get(), rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return local_failure(path.string(), errno);
            rest = rest.subspan(static_cast<std::size_t>(written));
          }
          hasher.update(piece);
          return into.piece(piece);
        },
        into.end};
    if (auto read = origin_.read_document_pieces(url, spooled); !read) return read;
    std::lock_guard lock(mutex_);
    spooled_[std::string(url)] = {path, length, hex_lower(hasher.finish())};
    return {};
  }

  std::string describe(std::string_view url) const override { return origin_.describe(url); }

  struct Spooled {
    fs::path path;
    std::uint64_t size = 0;
    std::string sha256;  // hex
  };
  const std::map<std::string, Spooled>& spooled() const { return spooled_; }

 private:
  const DocumentSource& origin_;
  WorkFolder& work_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Spooled> spooled_;
};

// The 16-byte fingerprint of `text` (its SHA-256, truncated).
Fingerprint fingerprint_of(std::string_view text) {
  Sha256 hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const Sha256Digest digest = hasher.finish();
  Fingerprint print;
  std::copy_n(digest.begin(), print.size(), print.begin());
  return print;
}

// What a listing of the store tells of one object: its key and size.
Fingerprint stored_print(std::string_view key, std::uint64_t size) {
  return fingerprint_of(fmt::format("{}\n{}", key, size));
}

// A store that serves no distribution yet is listed once, instead of asked
// object by object whether it holds each; a prefix holding more keys than
// this is asked object by object, so the listing's memory stays bounded.
constexpr std::size_t MAX_LISTED_KEYS = 1'000'000;

// Every key under the prefix, and every key with its size, when the store
// was listed.
struct Listing {
  FingerprintSet keys;
  FingerprintSet sized;  // stored_print
};

// Whether an object's URL names it by its digest: its bytes never change
// under that URL, so an object already there with its size is the right
// one, and one of another size is a damaged copy.
bool named_by_digest(const ObjectRef& object) {
  std::string_view digest = object.digest;
  if (const std::size_t colon = digest.find(':'); colon != std::string_view::npos)
    digest = digest.substr(colon + 1);
  return digest.size() >= 32 && object.url.find(digest) != std::string::npos;
}

// What the store holds at an object's key: nothing, the object (its size,
// and the SHA-256 it was stored with), or other bytes.  Bytes stored
// without a SHA-256 count as absent: the conditional create then finds
// them there, and holds_file() judges them by their ETag.
enum class Stored { absent, intact, differs };

// What `info` says of `object` at its key.
Stored judged(const ObjectRef& object, const s3::ObjectInfo& info) {
  if (info.size != object.size) return Stored::differs;
  if (info.sha256.empty()) return Stored::absent;
  return digest_text_matches(object, info.sha256) ? Stored::intact : Stored::differs;
}

// Whether `etag` is the MD5 of a single upload, which is how a store gives
// it for a body that went up whole: 32 hex digits.
bool is_md5_etag(std::string_view etag) {
  return etag.size() == 32 && std::ranges::all_of(etag, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An object as one release names it: URL, size and digest.
Fingerprint object_print(const ObjectRef& object) {
  return fingerprint_of(fmt::format("{}\n{}\n{}", object.url, object.size, object.digest));
}

// A local file for a key of the store.
struct Upload {
  std::string_view url;
  int fd = -1;               // open for the upload's length
  std::string name{};        // what the file is, for errors
  std::uint64_t size = 0;
  std::string sha256;        // hex
  std::vector<std::string> part_sha256{};  // hex, when it goes in parts
  bool wrong_there = false;  // the store holds other bytes at its key
};

// What became of an upload: the key was free, held these bytes already, or
// held others that the upload replaced.
enum class Sent { created, present, replaced };

class StorePusher {
 public:
  StorePusher(const Origin& origin, s3::Location location, s3::StoreConfig config,
              const PushSettings& settings)
      : origin_(origin),
        location_(std::move(location)),
        config_(std::move(config)),
        settings_(settings),
        client_settings_{.exchange = s3::exchange_settings_of(settings.fetch),
                         .stop = settings.fetch.stop},
        store_(config_, client_settings_) {}

  Result<PushSummary> run();

 private:
  // A stop the caller asked for ends the push before its next object; the
  // lease, the local copies and an unfinished multipart upload go as on
  // any failure.
  bool stopping() const { return settings_.fetch.stop.stop_requested(); }

  Result<std::string> key_of(std::string_view url) const {
    auto key = location_.key(url);
    if (!key) return std::unexpected(s3::tool_error_of(key.error()));
    return std::move(*key);
  }

  Result<void> want(UploadQueue& uploads, const ObjectRef& object) {
    if (stopping()) return fail(EXIT_STOPPED, "stopped");
    if (const FolderSource* folder = origin_.folder()) return want_from(*folder, uploads, object);
    batch_bytes_ += object.size;
    batch_.push_back(object);
    if (batch_.size() >= BATCH_OBJECTS || batch_bytes_ >= BATCH_BYTES) return push_batch(uploads);
    return {};
  }
  // Queues an object of a folder origin for upload from its file, as the
  // plan names it: it needs no fetch, and no request to look it up.
  Result<void> want_from(const FolderSource& folder, UploadQueue& uploads, ObjectRef object);
  // What the store holds at each object of the batch, as the listing or a
  // HEAD each tells.
  Result<std::vector<Stored>> stored_batch(UploadQueue& uploads);
  // Checks the batch, fetches a local copy of each object the store lacks
  // and queues it for upload as the queue has room.
  Result<void> push_batch(UploadQueue& uploads);
  // Checks and uploads an object of a folder origin from its file, on a
  // worker's connection, and counts it.
  Result<void> upload_from_folder(s3::Client& client, const FolderSource& folder,
                                  const ObjectRef& object, bool wrong_there);
  // Uploads a local copy, on a worker's connection, counts it and removes
  // the copy.
  Result<void> upload_copy(s3::Client& client, const FileSink& sink, bool wrong_there);
  // Tells the caller's on_upload, one worker at a time.
  void note_upload(const ObjectRef& object);
  void count_sent(const ObjectRef& object, Sent sent);
  // Places one local file at its key, stored as immutable.
  Result<Sent> upload(s3::Client& client, const Upload& file);
  // upload() of the work folder's file at `path`.
  Result<Sent> upload_local(s3::Client& client, const fs::path& path, Upload file);
  // Whether the object at `key` is `file`: of its size, and for a file not
  // named by its digest stored with its SHA-256.
  Result<bool> holds_file(s3::Client& client, const std::string& key, const Upload& file);
  // What the store holds at `object`'s URL.
  Result<Stored> stored(s3::Client& client, const ObjectRef& object);
  // Whether the store's bytes at `object`'s URL, read back and hashed, are
  // the object's.
  bool store_holds(const ObjectRef& object);
  // Uploads the catalogs the plan read, on the push's connections at once.
  Result<void> push_catalogs(const SpoolSource& documents);
  // Fetches the catalogs of `held` into local copies, on the push's
  // connections at once.
  void copy_held_catalogs(const DistributionReader& held, HeldCatalogs& copies);
  // The store's document at `url` in a local file; none when it could not
  // be had whole.
  std::optional<fs::path> copy_from_store(s3::Client& client, const std::string& url);
  // Writes a document the store holds no key for yet (a history entry):
  // a conditional create, as only another writer could have made it since
  // the listing.
  Result<void> create_document(std::string_view url, std::span<const std::uint8_t> bytes,
                               const std::string& cache_control);
  // Writes a root of trust where none is yet.
  Result<void> put_root(std::string_view url, std::span<const std::uint8_t> bytes);
  // Writes the manifest or its signature over what the push read there
  // under its lease.
  Result<void> replace_document(FencedKey& fence, std::string_view url,
                                std::span<const std::uint8_t> bytes,
                                const std::string& cache_control);
  s3::PutOptions document_options(std::string_view url, const std::string& cache_control) const {
    return {.content_type = std::string(content_type_of(url)), .cache_control = cache_control};
  }
  void count_document(std::span<const std::uint8_t> bytes) {
    ++summary_.documents_uploaded;
    summary_.document_bytes += bytes.size();
  }
  // Reads what the store holds at the manifest's and the signature's keys,
  // which their writes are conditioned on.
  Result<void> read_fences();
  // Places the new release's signature, after the roots it lists (which
  // never change under their URL), or removes the store's when the release
  // has none.  A store offers no conditional delete: a removal is
  // fenced by the lease alone.
  Result<void> place_signature(const std::optional<std::vector<std::uint8_t>>& signature,
                               const std::string& cache_control) {
    if (signature) {
      if (auto roots = put_roots(*signature); !roots) return roots;
      return replace_document(*signature_fence_, SIGNATURE_NAME, *signature, cache_control);
    }
    auto key = key_of(SIGNATURE_NAME);
    if (!key) return std::unexpected(key.error());
    if (auto removed = store_.remove(location_.bucket, *key); !removed)
      return std::unexpected(s3::tool_error_of(removed.error()));
    return {};
  }
  // The roots `signature` lists, from the origin into the store.
  Result<void> put_roots(std::span<const std::uint8_t> signature) {
    auto listed = sign::parse_root_listing(signature);
    if (!listed) return {};  // unchecked, it names no root to copy
    for (std::uint64_t version : *listed) {
      const std::string url = sign::root_url(version);
      auto bytes = origin_.documents().read_capped_document(url, sign::MAX_ROOT_DOCUMENT_BYTES);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto put = put_root(url, *bytes); !put) return put;
    }
    return {};
  }
  // Whether the store serves `fetched` already: the same manifest, and the
  // same signature, as its fence read it, or none as the origin has none.
  bool serves_already(const std::optional<std::vector<std::uint8_t>>& held_manifest,
                      const FetchedManifest& fetched) const {
    if (!held_manifest || !std::ranges::equal(*held_manifest, *fetched.bytes)) return false;
    const auto& stored = signature_fence_->read_bytes();
    if (!signature_fence_->held_something()) return !fetched.signature;
    return fetched.signature && stored && *stored == *fetched.signature;
  }
  // Lists the keys under the prefix into `listed_`; leaves it empty when
  // there are more than MAX_LISTED_KEYS.
  Result<void> list_stored();
  Result<std::vector<HistoryEntry>> history_entries(
      const std::optional<std::vector<std::uint8_t>>& held_manifest,
      std::span<const std::uint8_t> manifest);
  void ready_clients(std::size_t count) {
    while (clients_.size() < count)
      clients_.push_back(std::make_unique<s3::Client>(config_, client_settings_));
  }
  std::size_t jobs() const { return static_cast<std::size_t>(std::max(settings_.fetch.jobs, 1)); }

  const Origin& origin_;
  s3::Location location_;
  s3::StoreConfig config_;
  const PushSettings& settings_;
  s3::ClientSettings client_settings_;
  s3::Client store_;  // the main thread's
  std::vector<std::unique_ptr<s3::Client>> clients_;
  std::unique_ptr<Origin> store_origin_;  // the store's documents, read
  std::unique_ptr<WorkFolder> work_;
  std::vector<ObjectRef> batch_;
  std::uint64_t batch_bytes_ = 0;
  std::optional<Listing> listed_;
  // Objects of the store's release that verify_held found damaged: each
  // is replaced, whatever its stored size and SHA-256 say.
  FingerprintSet damaged_;
  std::optional<FencedKey> manifest_fence_;
  std::optional<FencedKey> signature_fence_;
  PushSummary summary_;
  std::mutex workers_mutex_;  // the upload workers' notes and counts
};

Result<Sent> StorePusher::upload(s3::Client& client, const Upload& file) {
  auto key = key_of(file.url);
  if (!key) return std::unexpected(key.error());
  if (file.size >= client_settings_.multipart_threshold) {
    // What a push killed earlier left open on this key: the lease makes
    // this push the only writer, so no upload under way is anyone else's.
    if (auto uploads = client.open_uploads(location_.bucket, *key)) {
      for (const std::string& id : *uploads) (void)client.abort_multipart(location_.bucket, *key, id);
    }
  }
  s3::PutOptions options{.content_type = std::string(content_type_of(file.url)),
                         .cache_control = std::string(IMMUTABLE_CACHE_CONTROL),
                         .sha256 = file.sha256,
                         .if_absent = !file.wrong_there,
                         .part_sha256 = file.part_sha256};
  if (stopping()) return fail(EXIT_STOPPED, "stopped");
  auto put = client.put_fd(location_.bucket, *key, file.fd, file.size, options, file.name);
  if (!put) return std::unexpected(s3::tool_error_of(put.error()));
  if (*put == s3::PutOutcome::created) return file.wrong_there ? Sent::replaced : Sent::created;
  // The key was taken: by a push that stopped part way, or by bytes
  // another tool or a damaged copy left there.
  auto same = holds_file(client, *key, file);
  if (!same) return std::unexpected(same.error());
  if (*same) return Sent::present;
  // The one write over an existing key.  For an object named by its
  // digest the bytes there are known wrong (another size), and clients
  // fail to verify them until they are replaced; a file named by its key
  // changes in place, as it does in a folder.
  options.if_absent = false;
  if (stopping()) return fail(EXIT_STOPPED, "stopped");
  put = client.put_fd(location_.bucket, *key, file.fd, file.size, options, file.name);
  if (!put) return std::unexpected(s3::tool_error_of(put.error()));
  return Sent::replaced;
}

Result<Sent> StorePusher::upload_local(s3::Client& client, const fs::path& path, Upload file) {
  Fd local(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (local.get() < 0) {
    return fail(EXIT_WRITE_FAILED, fmt::format("cannot open {}: {}", path.string(),
                                               std::strerror(errno)));
  }
  file.fd = local.get();
  file.name = path.string();
  return upload(client, file);
}

Result<bool> StorePusher::holds_file(s3::Client& client, const std::string& key,
                                     const Upload& file) {
  auto head = client.head(location_.bucket, key);
  if (!head && head.error().kind == s3::ErrorKind::no_such_key) return false;
  if (!head) return std::unexpected(s3::tool_error_of(head.error()));
  if (head->size != file.size) return false;
  if (!head->sha256.empty()) return head->sha256 == file.sha256;
  // Stored by another tool, without its SHA-256: its ETag tells, when it
  // is the MD5 of a body that went up whole.
  if (!is_md5_etag(head->etag)) return false;
  auto md5 = s3::file_md5_hex(file.fd, 0, file.size);
  if (!md5) return fail(EXIT_WRITE_FAILED, fmt::format("{}: cannot read: {}", file.name,
                                                        md5.error().message));
  return *md5 == head->etag;
}

Result<std::vector<Stored>> StorePusher::stored_batch(UploadQueue& uploads) {
  std::vector<Stored> found(batch_.size(), Stored::absent);
  const auto look_up = [&](std::size_t i, s3::Client& client) -> Result<void> {
    if (!named_by_digest(batch_[i]) && !damaged_.contains(object_print(batch_[i]))) return {};
    auto stored_now = stored(client, batch_[i]);
    if (!stored_now) return std::unexpected(stored_now.error());
    found[i] = *stored_now;
    return {};
  };
  if (listed_) {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (auto looked = look_up(i, store_); !looked) return std::unexpected(looked.error());
    }
    return found;
  }
  // Those requests go on the connections the uploads use.
  if (auto drained = uploads.drain(); !drained) return std::unexpected(drained.error());
  const std::size_t workers = clients_.size();
  std::vector<Result<void>> looked(batch_.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  parallel_for(
      workers,
      [&](std::size_t worker) {
        for (std::size_t i = next++; i < batch_.size() && !failed; i = next++) {
          looked[i] = look_up(i, *clients_[worker]);
          if (!looked[i]) failed = true;
        }
      },
      workers);
  for (auto& result : looked) {
    if (!result) return std::unexpected(result.error());
  }
  return found;
}

Result<void> StorePusher::want_from(const FolderSource& folder, UploadQueue& uploads,
                                    ObjectRef object) {
  // Unless the store was listed, finding out what it holds costs a request;
  // reading the file costs less, and the conditional create finds an
  // object the store holds.
  Stored found = Stored::absent;
  if ((listed_ && named_by_digest(object)) || damaged_.contains(object_print(object))) {
    auto stored_now = stored(store_, object);
    if (!stored_now) return std::unexpected(stored_now.error());
    found = *stored_now;
  }
  if (found == Stored::intact) {
    count_sent(object, Sent::present);
    return {};
  }
  const bool wrong = found == Stored::differs;
  return uploads.push(object.size, [this, &folder, object = std::move(object),
                                    wrong](std::size_t worker) {
    return upload_from_folder(*clients_[worker], folder, object, wrong);
  });
}

Result<void> StorePusher::push_batch(UploadQueue& uploads) {
  if (batch_.empty()) return {};
  // Objects named by their digest that the store holds with their size
  // already (a push that stopped part way left them) are not sent.
  auto found = stored_batch(uploads);
  if (!found) return std::unexpected(found.error());
  std::vector<std::unique_ptr<FileSink>> sinks;
  std::vector<bool> wrong_there;  // of each sink's object
  std::vector<transfer::Transfer> transfers;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    if ((*found)[i] == Stored::intact) {
      count_sent(batch_[i], Sent::present);
      continue;
    }
    sinks.push_back(std::make_unique<FileSink>(work_->next_file(), batch_[i]));
    wrong_there.push_back((*found)[i] == Stored::differs);
    transfers.push_back({batch_[i].url, batch_[i].size, sinks.back().get(), true, nullptr});
  }
  batch_.clear();
  batch_bytes_ = 0;
  if (sinks.empty()) return {};
  // Fetched while the objects before go up.
  auto fetched = origin_.fetch_objects(transfers, {});
  if (!fetched) return std::unexpected(fetched.error());
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    const std::uint64_t size = sinks[i]->object().size;
    const bool wrong = wrong_there[i];
    auto queued = uploads.push(size, [this, sink = std::move(sinks[i]), wrong](std::size_t worker) {
      return upload_copy(*clients_[worker], *sink, wrong);
    });
    if (!queued) return queued;
  }
  return {};
}

Result<void> StorePusher::upload_from_folder(s3::Client& client, const FolderSource& folder,
                                             const ObjectRef& object, bool wrong_there) {
  note_upload(object);
  auto file = open_folder_object(folder, object.url, object.size);
  if (!file) return std::unexpected(file.error());
  // Hashed before it goes up: the store checks the bytes it receives
  // against this digest, so a file that changes after is refused, never
  // stored.
  auto digests = checked_digests(client, object, *file);
  if (!digests) return std::unexpected(digests.error());
  auto sent = upload(client, {.url = object.url,
                              .fd = file->fd.get(),
                              .name = folder.describe(object.url),
                              .size = object.size,
                              .sha256 = std::move(digests->whole),
                              .part_sha256 = std::move(digests->parts),
                              .wrong_there = wrong_there});
  if (!sent) return std::unexpected(sent.error());
  count_sent(object, *sent);
  return {};
}

Result<void> StorePusher::upload_copy(s3::Client& client, const FileSink& sink,
                                      bool wrong_there) {
  note_upload(sink.object());
  auto sent = upload_local(client, sink.path(),
                           {.url = sink.object().url,
                            .size = sink.object().size,
                            .sha256 = sink.sha256(),
                            .wrong_there = wrong_there});
  std::error_code ignored;
  fs::remove(sink.path(), ignored);
  if (!sent) return std::unexpected(sent.error());
  count_sent(sink.object(), *sent);
  return {};
}

void StorePusher::note_upload(const ObjectRef& object) {
  if (!settings_.on_upload) return;
  std::lock_guard lock(workers_mutex_);
  settings_.on_upload(object);
}

void StorePusher::count_sent(const ObjectRef& object, Sent sent) {
  std::lock_guard lock(workers_mutex_);
  if (sent == Sent::present) {
    ++summary_.objects_present;
    return;
  }
  ++summary_.objects_uploaded;
  summary_.object_bytes += object.size;
  // A key-named object replaced is a changed one; under its digest, a
  // damaged copy.
  if (sent == Sent::replaced && named_by_digest(object)) ++summary_.objects_repaired;
}

Result<Stored> StorePusher::stored(s3::Client& client, const ObjectRef& object) {
  auto key = key_of(object.url);
  if (!key) return std::unexpected(key.error());
  if (damaged_.contains(object_print(object))) return Stored::differs;
  // A listing tells what is absent or of another size; what it gives with
  // the right size a HEAD confirms by its stored SHA-256.
  if (listed_ && !listed_->keys.contains(fingerprint_of(*key))) return Stored::absent;
  if (listed_ && !listed_->sized.contains(stored_print(*key, object.size))) return Stored::differs;
  auto head = client.head(location_.bucket, *key);
  if (!head && head.error().kind == s3::ErrorKind::no_such_key) return Stored::absent;
  if (!head) return std::unexpected(s3::tool_error_of(head.error()));
  return judged(object, *head);
}

bool StorePusher::store_holds(const ObjectRef& object) {
  auto key = location_.key(object.url);
  if (!key) return false;
  Sha256 hasher;
  auto got = store_.get(
      location_.bucket, *key,
      [&](std::span<const std::uint8_t> piece) {
        hasher.update(piece);
        return true;
      },
      object.size);
  return got && got->size == object.size &&
         digest_text_matches(object, hex_lower(hasher.finish()));
}

void StorePusher::copy_held_catalogs(const DistributionReader& held, HeldCatalogs& copies) {
  const std::vector<std::string> urls = catalog_urls_of(held.manifest());
  ready_clients(jobs());
  const std::size_t workers = std::min(clients_.size(), urls.size());
  std::vector<std::optional<fs::path>> fetched(urls.size());
  std::atomic<std::size_t> next{0};
  parallel_for(
      workers,
      [&](std::size_t worker) {
        for (std::size_t i = next++; i < urls.size() && !stopping(); i = next++)
          fetched[i] = copy_from_store(*clients_[worker], urls[i]);
      },
      workers);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (fetched[i]) copies.add(urls[i], std::move(*fetched[i]));
  }
}

std::optional<fs::path> StorePusher::copy_from_store(s3::Client& client, const std::string& url) {
  auto key = location_.key(url);
  if (!key) return std::nullopt;
  fs::path path = work_->next_file();
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::nullopt;
  bool written = true;
  auto got = client.get(
      location_.bucket, *key,
      [&](std::span<const std::uint8_t> piece) {
        while (written && !piece.empty()) {
          const ssize_t wrote = ::write(file.get(), piece.data(), piece.size());
          if (wrote < 0 && errno == EINTR) continue;
          written = wrote > 0;
          if (written) piece = piece.subspan(static_cast<std::size_t>(wrote));
        }
        return written;
      },
      MAX_DOCUMENT_BYTES);
  if (!got || !written) return std::nullopt;
  return path;
}

Result<void> StorePusher::push_catalogs(const SpoolSource& documents) {
  std::vector<std::pair<std::string_view, const SpoolSource::Spooled*>> catalogs;
  for (const auto& [url, spooled] : documents.spooled()) catalogs.emplace_back(url, &spooled);
  ready_clients(jobs());
  const std::size_t workers = std::min(clients_.size(), catalogs.size());
  std::vector<Result<Sent>> outcomes(catalogs.size(), Sent::created);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  parallel_for(
      workers,
      [&](std::size_t worker) {
        for (std::size_t i = next++; i < catalogs.size() && !failed; i = next++) {
          const auto& [url, spooled] = catalogs[i];
          outcomes[i] = upload_local(*clients_[worker], spooled->path,
                                     {.url = url, .size = spooled->size, .sha256 = spooled->sha256});
          if (!outcomes[i]) failed = true;
        }
      },
      workers);
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    if (!outcomes[i]) return std::unexpected(outcomes[i].error());
    if (*outcomes[i] == Sent::present) continue;
    ++summary_.catalogs_uploaded;
    ++summary_.documents_uploaded;
    summary_.document_bytes += catalogs[i].second->size;
  }
  return {};
}

Result<void> StorePusher::create_document(std::string_view url,
                                          std::span<const std::uint8_t> bytes,
                                          const std::string& cache_control) {
  auto key = key_of(url);
  if (!key) return std::unexpected(key.error());
  s3::PutOptions options = document_options(url, cache_control);
  options.if_absent = true;
  auto put = store_.put(location_.bucket, *key, bytes, options);
  if (!put) return std::unexpected(s3::tool_error_of(put.error()));
  if (*put == s3::PutOutcome::already_there) {
    return fail(EXIT_BUSY, fmt::format("{}{}: another writer made it since this push listed the "
                                       "history; this push stops and writes nothing more",
                                       location_.url(), url));
  }
  count_document(bytes);
  return {};
}

Result<void> StorePusher::put_root(std::string_view url, std::span<const std::uint8_t> bytes) {
  auto key = key_of(url);
  if (!key) return std::unexpected(key.error());
  s3::PutOptions options = document_options(url, std::string(IMMUTABLE_CACHE_CONTROL));
  options.if_absent = true;
  auto put = store_.put(location_.bucket, *key, bytes, options);
  if (!put) return std::unexpected(s3::tool_error_of(put.error()));
  // A root never changes under its URL, and clients check every root they
  // follow: one already there is left as it is.
  if (*put == s3::PutOutcome::created) count_document(bytes);
  return {};
}

Result<void> StorePusher::replace_document(FencedKey& fence, std::string_view url,
                                           std::span<const std::uint8_t> bytes,
                                           const std::string& cache_control) {
  if (auto written = fence.write(store_, bytes, document_options(url, cache_control)); !written)
    return written;
  count_document(bytes);
  return {};
}

Result<void> StorePusher::read_fences() {
  auto manifest = FencedKey::read(store_, location_, MANIFEST_NAME);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature =
      FencedKey::read(store_, location_, SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  if (!signature) return std::unexpected(signature.error());
  manifest_fence_.emplace(std::move(*manifest));
  signature_fence_.emplace(std::move(*signature));
  return {};
}

Result<void> StorePusher::list_stored() {
  listed_.emplace();
  std::size_t count = 0;
  auto listed = s3::list_distribution(store_, location_.bucket, location_.prefix,
                            [&](std::span<const s3::ListedObject> page) {
                              for (const s3::ListedObject& object : page) {
                                listed_->keys.insert(fingerprint_of(object.key));
                                listed_->sized.insert(stored_print(object.key, object.size));
                              }
                              count += page.size();
                              return count <= MAX_LISTED_KEYS;
                            });
  if (!listed) return std::unexpected(s3::tool_error_of(listed.error()));
  if (count > MAX_LISTED_KEYS) listed_.reset();
  return {};
}

// As a folder mirror's history_to_write: the next entry for `manifest`,
// unless the latest entry holds it already, and first an entry for the
// store's current manifest when it has one but no history yet.
Result<std::vector<HistoryEntry>> StorePusher::history_entries(
    const std::optional<std::vector<std::uint8_t>>& held_manifest,
    std::span<const std::uint8_t> manifest) {
  const auto folder_key = std::optional<std::string>(location_.prefix + std::string(HISTORY_FOLDER) + "/");
  std::uint32_t latest = 0;
  std::string latest_etag;
  auto listed = s3::list_distribution(store_, location_.bucket, *folder_key,
                            [&](std::span<const s3::ListedObject> page) {
                              for (const s3::ListedObject& object : page) {
                                const std::string_view name =
                                    std::string_view(object.key).substr(folder_key->size());
                                const auto number = history_number(name);
                                if (number && *number > latest) {
                                  latest = *number;
                                  latest_etag = object.etag;
                                }
                              }
                              return true;
                            });
  if (!listed) return std::unexpected(s3::tool_error_of(listed.error()));
  std::vector<HistoryEntry> entries;
  if (latest == 0) {
    if (held_manifest && !std::ranges::equal(*held_manifest, manifest))
      entries.push_back({history_url(++latest), *held_manifest});
    entries.push_back({history_url(++latest), std::nullopt});
    return entries;
  }
  // The latest entry is as a rule the manifest the store serves, which
  // its ETag shows when it is that manifest's MD5; else it is read.
  auto stored = held_manifest && latest_etag == s3::md5_hex(as_text(*held_manifest))
                    ? Result<std::vector<std::uint8_t>>(*held_manifest)
                    : store_origin_->documents().read_document(history_url(latest));
  if (!stored || !std::ranges::equal(*stored, manifest))
    entries.push_back({history_url(latest + 1), std::nullopt});
  return entries;
}

// Holds the lease for the push, and lets it go on every way out.
class HeldLease {
 public:
  explicit HeldLease(std::unique_ptr<s3::Lease> lease) : lease_(std::move(lease)) {}
  ~HeldLease() { (void)lease_->release(); }
  s3::Lease& operator*() { return *lease_; }
  s3::Lease* operator->() { return lease_.get(); }

 private:
  std::unique_ptr<s3::Lease> lease_;
};

Result<PushSummary> StorePusher::run() {
  auto work = WorkFolder::make();
  if (!work) return std::unexpected(work.error());
  work_ = std::move(*work);
  auto acquired = s3::Lease::acquire(
      config_, client_settings_, location_,
      {.lifetime = settings_.lease_time,
       .wait = settings_.wait,
       .on_wait = settings_.on_wait,
       .stop = settings_.fetch.stop});
  if (!acquired) return std::unexpected(acquired.error());
  HeldLease lease(std::move(*acquired));
  // Read before the distribution the store serves, so that any write
  // there after this one fails the manifest's and signature's conditions.
  if (auto fenced = read_fences(); !fenced) return std::unexpected(fenced.error());

  // The distribution the store serves now, if it has one.
  auto held = open_store_held(location_.url(), settings_.fetch, summary_.warnings);
  if (!held) return std::unexpected(held.error());
  store_origin_ = std::move(held->store);
  // Every object of a first push is new but for what a stopped push left:
  // one listing finds those, where asking for each would double the
  // requests.  Against a store that serves a release, the plan leaves out
  // what that release holds, and the few new objects are asked for.
  if (!held->held) {
    if (auto listed = list_stored(); !listed) return std::unexpected(listed.error());
  }

  // The origin's distribution, admitted as a sync admits it.  A store
  // records no trust state: the keys are the command line's, and the
  // manifest the store serves, when they accept its signature, is the one
  // a new manifest must not be older than.
  auto trust = mirror_trust(settings_.trust, false, nullptr);
  if (!trust) return std::unexpected(trust.error());
  if (held->held && trust->trusted.any() && !settings_.allow_rollback) {
    const DocumentSource& store = store_origin_->documents();
    if (auto manifest = decode_manifest_text(as_text(held->manifest))) {
      if (auto accepted = check_trust(&store, read_signature(store), held->manifest, *manifest,
                                      trust->trusted)) {
        trust->state.emplace();
        trust->state->accepted = sign::ManifestVersion{accepted->signature.generated_at,
                                                       accepted->signature.manifest_sha256};
      }
    }
  }
  open_documents_to_mirrors(origin_, *trust);
  auto fetched = admit_manifest(origin_.documents(), *trust, settings_.allow_rollback);
  if (!fetched) return std::unexpected(fetched.error());
  // The store's catalogs, read by the plan from local copies.
  HeldCatalogs held_catalogs(store_origin_->documents());
  if (held->held) {
    copy_held_catalogs(*held->held, held_catalogs);
    held->held->read_catalogs_from(held_catalogs);
  }
  SpoolSource documents(origin_.documents(), *work_);
  auto incoming = incoming_reader(documents, *fetched);
  if (!incoming) return std::unexpected(incoming.error());

  // The objects' uploads, ended before the lease goes on every way out.
  ready_clients(jobs());
  UploadQueue uploads(clients_.size(), {.objects = BATCH_OBJECTS, .bytes = BATCH_BYTES});
  TransferCallbacks callbacks;
  callbacks.on_object = [&](const ObjectRef& object) { return want(uploads, object); };
  // The store's manifest is taken at its word: an object it names is not
  // looked for, and a catalog of it that cannot be read holds nothing.
  // With verify_held, each is read back and hashed first; one that is not
  // what the manifest names is replaced.
  FingerprintSet reused;
  callbacks.still_held = [&](const ObjectRef& object) {
    const Fingerprint print = object_print(object);
    if (settings_.verify_held && !damaged_.contains(print) && !store_holds(object)) {
      damaged_.insert(print);
      return false;
    }
    if (damaged_.contains(print)) return false;
    if (reused.insert(print)) ++summary_.objects_reused;
    return true;
  };
  auto plan = plan_transfer(held->held ? &*held->held : nullptr, *incoming, summary_.warnings,
                            callbacks);
  if (!plan) return std::unexpected(plan.error());
  if (auto pushed = push_batch(uploads); !pushed) return std::unexpected(pushed.error());
  if (auto landed = uploads.drain(); !landed) return std::unexpected(landed.error());
  summary_.files = plan->totals.file_count;

  // The catalogs, checked by the reader as the plan read them.  While
  // they go up, the history is listed and the lease looked at: reads, on
  // connections of their own, before any of the writes that follow.
  std::optional<std::vector<std::uint8_t>> held_manifest;
  if (held->held) held_manifest = std::move(held->manifest);
  auto listing = run_async([&] { return history_entries(held_manifest, *fetched->bytes); });
  auto held_still = run_async([&] { return lease->check(); });
  auto pushed = push_catalogs(documents);
  auto history = listing.get();
  auto still = held_still.get();
  if (!pushed) return std::unexpected(pushed.error());
  if (!history) return std::unexpected(history.error());
  if (!still) return std::unexpected(still.error());

  const std::string short_lived =
      settings_.manifest_max_age.count() == 0
          ? std::string("no-cache")
          : fmt::format("public, max-age={}", settings_.manifest_max_age.count());
  if (serves_already(held_manifest, *fetched) && history->empty()) return summary_;
  for (const HistoryEntry& entry : *history) {
    const std::vector<std::uint8_t>& bytes = entry.bytes ? *entry.bytes : *fetched->bytes;
    // A history entry is never rewritten: caches may keep it forever.
    if (auto put = create_document(entry.url, bytes, std::string(IMMUTABLE_CACHE_CONTROL)); !put)
      return std::unexpected(put.error());
  }
  // The lease is looked at again, for the manifest, while the signature
  // goes up.
  auto held_for_manifest = run_async([&] { return lease->check(); });
  // The signature signs the manifest the store serves as well as the new
  // one, so that a client between the two writes, or after a kill between
  // them, finds a matching pair.
  std::optional<std::vector<std::uint8_t>> signature;
  if (fetched->signature)
    signature = signature_to_place(store_origin_->documents(), held_manifest,
                                   *fetched->signature, *fetched->bytes);
  if (auto signed_ = place_signature(signature, short_lived); !signed_)
    return std::unexpected(signed_.error());
  if (auto still_now = held_for_manifest.get(); !still_now)
    return std::unexpected(still_now.error());
  // Once more right before the manifest, without a request: the lease
  // must not have run out while the signature went up.
  if (auto unexpired = lease->check_unexpired(); !unexpired)
    return std::unexpected(unexpired.error());
  if (auto put = replace_document(*manifest_fence_, MANIFEST_NAME, *fetched->bytes, short_lived);
      !put) {
    // Another writer's manifest landed since the fences were read (its
    // push stalled past its lease on it): the signature beside it is put
    // back, or a trusting client would find it signed by this release.
    if (manifest_fence_->overtaken()) {
      if (auto restored =
              signature_fence_->put_back(store_, document_options(SIGNATURE_NAME, short_lived));
          !restored) {
        return fail(EXIT_BUSY, fmt::format("{}; the signature it replaced could not be put "
                                           "back ({}): push the latest release again",
                                           put.error().message, restored.error().message));
      }
    }
    return std::unexpected(put.error());
  }
  if (auto released = lease->release(); !released) {
    summary_.warnings.push_back("the lease was not removed: " + released.error().message +
                                "; it expires by itself");
  }
  return summary_;
}

}  // namespace

Result<StorePlanInputs> open_store_held(std::string_view dest,
                                        const transfer::FetchSettings& settings,
                                        std::vector<std::string>& warnings) {
  auto store = s3::open_s3_origin(dest, settings);
  if (!store) return std::unexpected(store.error());
  StorePlanInputs inputs;
  inputs.store = std::move(*store);
  auto bytes = inputs.store->documents().read_document(MANIFEST_NAME);
  if (!bytes && bytes.error().missing) return inputs;
  if (!bytes) return std::unexpected(bytes.error());
  auto reader = DistributionReader::from_bytes(inputs.store->documents(), *bytes);
  if (reader) {
    inputs.held.emplace(std::move(*reader));
    inputs.manifest = std::move(*bytes);
  } else {
    warnings.push_back(reader.error().message +
                       "; the store's distribution is taken as holding nothing");
  }
  return inputs;
}

Result<PushSummary> push_to_store(const Origin& origin, std::string_view dest,
                                  const PushSettings& settings) {
  auto location = s3::parse_location(dest);
  if (!location) return std::unexpected(s3::tool_error_of(location.error(), EXIT_USAGE));
  auto config = s3::store_config_from_process(*location, settings.fetch.store);
  if (!config) return std::unexpected(s3::tool_error_of(config.error()));
  StorePusher pusher(origin, std::move(*location), std::move(*config), settings);
  return pusher.run();
}

std::string_view content_type_of(std::string_view url) {
  return url.ends_with(".json") || url.ends_with(".sig") ? "application/json"
                                                         : "application/octet-stream";
}

}  // namespace mirrowpine_manifest::tool
