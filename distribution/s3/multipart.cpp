// Uploading files: one PUT below the multipart threshold, parts in parallel
// from it on, each part worker on a connection of its own.  A failed part
// aborts the upload so no stray parts stay behind in the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/no_throw.hpp"
#include "s3/client.hpp"
#include "s3/digests.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

// Parts S3 accepts in one upload.
constexpr std::uint64_t kMaxParts = 10'000;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> Client::start_multipart(const std::string& bucket, const std::string& key,
                                            const PutOptions& options) {
  auto headers = option_headers(options, bucket, key);
  if (!headers) return std::unexpected(headers.error());
  Request request = make_request("POST", bucket, key, {{"uploads", ""}});
  request.headers = std::move(*headers);
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  auto id = read_upload_id(response->body);
  if (!id) {
    id.error().bucket = bucket;
    id.error().key = key;
  }
  return id;
}

Result<std::string> Client::upload_part(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id, int number,
                                        std::span<const std::uint8_t> body) {
  Request request = make_request("PUT", bucket, key,
                                 {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}});
  request.body = body;
  request.payload_sha256 = sha256_hex(body);
  return send_part(request, number);
}

Result<std::string> Client::upload_part(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id, int number,
                                        const FilePart& part) {
  Request request = make_request("PUT", bucket, key,
                                 {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}});
  request.body_fd = part.fd;
  request.body_offset = part.offset;
  request.body_length = part.length;
  request.payload_sha256 = part.sha256;
  return send_part(request, number);
}

Result<std::string> Client::send_part(const Request& request, int number) {
  const std::string& bucket = request.bucket;
  const std::string& key = request.key;
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  const auto etag = response->headers.find("etag");
  if (etag == response->headers.end() || etag->second.empty()) {
    return fail(ErrorKind::bad_response, "the store gave no ETag for part " + std::to_string(number),
                bucket, key);
  }
  return etag->second;
}

Result<void> Client::complete_multipart(const std::string& bucket, const std::string& key,
                                        const std::string& upload_id,
                                        std::span<const CompletedPart> parts) {
  const std::string document = complete_request(parts);
  Request request = make_request("POST", bucket, key, {{"uploadId", upload_id}});
  request.body = std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  request.payload_sha256 = sha256_hex(document);
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  // The completion may fail after its 200 went out: the error is in the body.
  if (auto error = read_error_body(response->body)) {
    return std::unexpected(Error{kind_for_answer(500, error->code), bucket, key, error->code, 200,
                                 error->message});
  }
  return {};
}

Result<void> Client::abort_multipart(const std::string& bucket, const std::string& key,
                                     const std::string& upload_id) {
  Request request = make_request("DELETE", bucket, key, {{"uploadId", upload_id}});
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<std::vector<std::string>> Client::open_uploads(const std::string& bucket,
                                                      const std::string& key) {
  Request request = make_request("GET", bucket, {}, {{"prefix", key}, {"uploads", ""}});
  request.max_body_bytes = settings_.max_list_page_bytes;
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  auto leaves = read_xml_leaves(response->body, 20'000);
  if (!leaves) return std::unexpected(leaves.error());
  std::vector<std::string> ids;
  std::string current_key;
  for (const XmlLeaf& leaf : *leaves) {
    if (leaf.path == "ListMultipartUploadsResult/Upload/Key") current_key = leaf.text;
    if (leaf.path == "ListMultipartUploadsResult/Upload/UploadId" && current_key == key) {
      ids.push_back(leaf.text);
    }
  }
  return ids;
}

Result<PutOutcome> Client::put_file(const std::string& bucket, const std::string& key,
                                    const std::filesystem::path& file, const PutOptions& options) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
    return fail(ErrorKind::local, "cannot open " + file.string() + ": " + std::strerror(errno),
                bucket, key);
  }
  return put_fd(bucket, key, fd.get(), static_cast<std::uint64_t>(status.st_size), options,
                file.string());
}

Result<PutOutcome> Client::put_fd(const std::string& bucket, const std::string& key, int fd,
                                  std::uint64_t size, const PutOptions& options,
                                  const std::string& name) {
  if (in_parts(size)) {
    return put_parts(bucket, key, fd, size, options);
  }
  auto headers = option_headers(options, bucket, key);
  if (!headers) return std::unexpected(headers.error());
  if (options.if_absent) headers->push_back("If-None-Match: *");
  // The caller's digest of the file is the payload's: the store checks it
  // against the bytes it receives, so a wrong one fails the put.
  auto digest = options.sha256.empty() ? file_sha256_hex(fd, 0, size)
                                       : Result<std::string>(options.sha256);
  if (!digest) {
    return fail(ErrorKind::local, "cannot read " + name + ": " + digest.error().message,
                bucket, key);
  }
  Request request = make_request("PUT", bucket, key);
  request.headers = std::move(*headers);
  request.body_fd = fd;
  request.body_length = size;
  request.payload_sha256 = std::move(*digest);
  auto response = exchange_.perform(request);
  if (!response) {
    if (options.if_absent && response.error().kind == ErrorKind::precondition_failed) {
      return PutOutcome::already_there;
    }
    return std::unexpected(response.error());
  }
  return PutOutcome::created;
}

std::uint64_t Client::part_bytes_for(std::uint64_t size) const {
  std::uint64_t part_bytes = settings_.part_bytes;
  while ((size + part_bytes - 1) / part_bytes > kMaxParts) part_bytes *= 2;
  return part_bytes;
}

Result<PutOutcome> Client::put_parts(const std::string& bucket, const std::string& key, int fd,
                                     std::uint64_t size, const PutOptions& options) {
  if (options.if_absent) {
    auto existing = head(bucket, key);
    if (existing) return PutOutcome::already_there;
    if (existing.error().kind != ErrorKind::no_such_key) return std::unexpected(existing.error());
  }
  const std::uint64_t part_bytes = part_bytes_for(size);
  const auto part_count = static_cast<int>((size + part_bytes - 1) / part_bytes);

  // Each part goes with the digest of its bytes as read here (or in the
  // caller's read), which the store checks: what it stores is what was
  // hashed, and with the caller's digest given, that is the file the caller
  // checked, or nothing.
  const bool given = !options.sha256.empty() &&
                     options.part_sha256.size() == static_cast<std::size_t>(part_count);
  auto digests = given ? Result<PartDigests>(PartDigests{options.sha256, options.part_sha256})
                       : file_part_sha256_hex(fd, size, part_bytes);
  if (!digests) {
    return fail(ErrorKind::local, "the file could not be read: " + digests.error().message,
                bucket, key);
  }
  if (!options.sha256.empty() && digests->whole != options.sha256) {
    return fail(ErrorKind::local, "the file changed after it was checked", bucket, key);
  }
  PutOptions started = options;
  started.sha256 = digests->whole;
  auto upload_id = start_multipart(bucket, key, started);
  if (!upload_id) return std::unexpected(upload_id.error());

  std::vector<CompletedPart> parts(static_cast<std::size_t>(part_count));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<Error> failure;
  const auto record = [&](Error error) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(error);
    failed = true;
  };
  const auto upload_parts = [&] {
    Client worker(config(), settings_);
    for (int index = next++; index < part_count && !failed; index = next++) {
      if (settings_.stop.stop_requested()) {
        record(Error{ErrorKind::stopped, bucket, key, {}, 0, "stopped"});
        return;
      }
      const std::uint64_t offset = static_cast<std::uint64_t>(index) * part_bytes;
      const FilePart part{.fd = fd,
                          .offset = offset,
                          .length = std::min(part_bytes, size - offset),
                          .sha256 = digests->parts[static_cast<std::size_t>(index)]};
      auto etag = worker.upload_part(bucket, key, *upload_id, index + 1, part);
      if (!etag) {
        record(etag.error());
        return;
      }
      parts[static_cast<std::size_t>(index)] = {index + 1, std::move(*etag)};
    }
  };
  // Nothing may escape a worker thread: what one throws fails the upload.
  const auto work = [&] {
    try {
      upload_parts();
    } catch (...) {
      record(Error{ErrorKind::local, bucket, key, {}, 0,
                   tool::tool_error_of_current_exception().message});
    }
  };
  {
    std::vector<std::jthread> workers;
    const int jobs = std::min(settings_.part_jobs, part_count);
    for (int i = 1; i < jobs; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to spare: the parts go on the threads there are
      }
    }
    work();
  }
  if (!failure) {
    auto completed = complete_multipart(bucket, key, *upload_id, parts);
    if (completed) return PutOutcome::created;
    failure = completed.error();
  }
  // Best effort: the failure above is what the caller needs to hear.  The
  // abort goes out after a stop too, so no parts stay behind in the store.
  (void)abort_multipart(bucket, key, *upload_id);
  return std::unexpected(*failure);
}

}  // namespace mirrowpine_manifest::tool::s3
