// The S3 operations a distribution in object storage needs: objects read,
// written (conditionally too, and in parts when large), removed one by one
// or a thousand at a time, and listed page by page.  Each Client holds one
// connection (Exchange) and is used by one thread at a time; a multipart
// upload opens one more per part worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "s3/exchange.hpp"
#include "s3/s3_xml.hpp"

namespace mirrowpine_manifest::tool::s3 {

// Objects at least this large are uploaded in parts.
inline constexpr std::uint64_t MULTIPART_THRESHOLD = 64ull << 20;
// The smallest part S3 takes (the last one excepted).
inline constexpr std::uint64_t MIN_PART_BYTES = 5ull << 20;
// Keys per batch delete request, S3's limit.
inline constexpr std::size_t MAX_DELETE_KEYS = 1000;

struct ClientSettings {
  ExchangeSettings exchange;
  std::uint64_t multipart_threshold = MULTIPART_THRESHOLD;
  std::uint64_t part_bytes = 16ull << 20;  // at least MIN_PART_BYTES
  int part_jobs = 4;                       // parts uploaded at once
  // Once a stop is requested, a multipart upload sends no further part: the
  // parts under way finish, the upload is aborted and the put fails with
  // ErrorKind::stopped.
  std::stop_token stop{};
  // A listing gives up after this many pages (of up to 1000 keys each).
  std::size_t max_list_pages = 100'000;
  std::uint64_t max_list_page_bytes = 8ull << 20;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;           // as sent, quotes removed
  std::string content_type;
  std::string cache_control;
  std::string sha256;         // the x-amz-meta-sha256 it was stored with, if any
};

struct PutOptions {
  std::string content_type{};
  std::string cache_control{};
  // The body's SHA-256 in hex, stored with it as x-amz-meta-sha256: a
  // multipart upload's ETag is no digest of the body, so this is what tells
  // later that a key holds these bytes.
  std::string sha256{};
  // Create only: an object already at the key is left alone and the put
  // reports PutOutcome::already_there.
  bool if_absent = false;
  // For a body that goes up in parts: each part's SHA-256 in hex, the parts
  // as part_bytes_for() divides the body, taken in the read that gave
  // `sha256`.  Without them the body is read once more to take them.
  std::vector<std::string> part_sha256{};
};

enum class PutOutcome { created, already_there };

class Client {
 public:
  Client(StoreConfig config, ClientSettings settings = {});

  const StoreConfig& config() const { return exchange_.config(); }

  Result<void> create_bucket(const std::string& bucket);
  Result<void> delete_bucket(const std::string& bucket);

  // A missing object is ErrorKind::no_such_key (a HEAD answer has no body
  // to tell a missing bucket from a missing key).
  Result<ObjectInfo> head(const std::string& bucket, const std::string& key);
  // The object's body to `sink`; an object longer than `max_bytes` fails
  // with bad_response without its rest being read.
  Result<ObjectInfo> get(const std::string& bucket, const std::string& key,
                         const std::function<bool(std::span<const std::uint8_t>)>& sink,
                         std::uint64_t max_bytes);
  Result<PutOutcome> put(const std::string& bucket, const std::string& key,
                         std::span<const std::uint8_t> body, const PutOptions& options = {});
  // Writes `body` only if the key holds what `held` says: the object with
  // that ETag, or (none) no object at all.  Where it holds anything else
  // the key is left as it is and the put fails with precondition_failed.
  // The ETag goes bare, and quoted once more when the store refused the
  // bare form of the ETag the key still has.  The ETag of what was written.
  Result<std::string> put_if_held(const std::string& bucket, const std::string& key,
                                  std::span<const std::uint8_t> body, const PutOptions& options,
                                  const std::optional<std::string>& held);
  // A file's content, in parts from the multipart threshold on.  With
  // if_absent, a multipart upload checks with HEAD first: a writer that
  // creates the key between that check and the completion is overwritten.
  Result<PutOutcome> put_file(const std::string& bucket, const std::string& key,
                              const std::filesystem::path& file, const PutOptions& options = {});
  // Whether a body of `size` bytes goes up in parts, and the size of each
  // part but the last.
  bool in_parts(std::uint64_t size) const {
    return size >= settings_.multipart_threshold && size > 0;
  }
  std::uint64_t part_bytes_for(std::uint64_t size) const;
  // The first `size` bytes of the open file `fd` (read at offsets, so its
  // position does not matter), as put_file; `name` says what it is in an
  // error.  The caller keeps `fd` open for the call.
  Result<PutOutcome> put_fd(const std::string& bucket, const std::string& key, int fd,
                            std::uint64_t size, const PutOptions& options,
                            const std::string& name);

  // Removing a missing key succeeds, as S3 has it.
  Result<void> remove(const std::string& bucket, const std::string& key);
  // Any number of keys, MAX_DELETE_KEYS per request; the keys the store
  // could not remove, with its reasons.
  Result<std::vector<DeleteFailure>> remove_many(const std::string& bucket,
                                                 std::span<const std::string> keys);

  // The objects under `prefix`, a page at a time (`max_keys` per page, at
  // most 1000) to `on_page`; false from it stops the listing early.  A page
  // holding a key outside `prefix`, or longer than a key can be, fails the
  // listing with bad_response before it reaches `on_page`.
  Result<void> list(const std::string& bucket, const std::string& prefix,
                    const std::function<bool(std::span<const ListedObject>)>& on_page,
                    int max_keys = 1000);

  // Multipart uploads step by step; put_file runs them.
  Result<std::string> start_multipart(const std::string& bucket, const std::string& key,
                                      const PutOptions& options = {});
  // The part's ETag, as the store sent it.
  Result<std::string> upload_part(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, int number,
                                  std::span<const std::uint8_t> body);
  // A part read from a file as it is sent, with the SHA-256 (hex) its
  // bytes must have.
  struct FilePart {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string sha256;
  };
  Result<std::string> upload_part(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, int number, const FilePart& part);
  Result<void> complete_multipart(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id,
                                  std::span<const CompletedPart> parts);
  Result<void> abort_multipart(const std::string& bucket, const std::string& key,
                               const std::string& upload_id);
  // The upload ids open on `key` (first page of the bucket's uploads).
  Result<std::vector<std::string>> open_uploads(const std::string& bucket, const std::string& key);

 private:
  // The header lines `options` asks for; a value holding a line break is
  // refused.
  static Result<std::vector<std::string>> option_headers(const PutOptions& options,
                                                         const std::string& bucket,
                                                         const std::string& key);
  // A single-request PUT of `body` with `condition` (a header line, or
  // none) besides the options' headers.
  Result<Response> send_put(const std::string& bucket, const std::string& key,
                            std::span<const std::uint8_t> body, const PutOptions& options,
                            std::string condition);
  // Sends an upload_part request; the ETag of its answer.
  Result<std::string> send_part(const Request& request, int number);
  Result<PutOutcome> put_parts(const std::string& bucket, const std::string& key, int fd,
                               std::uint64_t size, const PutOptions& options);

  ClientSettings settings_;
  Exchange exchange_;
};

// Client::list of a distribution's prefix, or a folder of it: a page
// holding a key that listed_key_refusal() refuses fails the listing with
// bad_response, naming the key, before it reaches `on_page`; no key is
// passed over, since a caller that removes what it lists must never
// remove a key it cannot place.
Result<void> list_distribution(Client& client, const std::string& bucket,
                               const std::string& prefix,
                               const std::function<bool(std::span<const ListedObject>)>& on_page);

}  // namespace mirrowpine_manifest::tool::s3
