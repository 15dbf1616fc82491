// Sending one S3 request through libcurl, reading its answer within bounds,
// and trying again when the failure may pass.
#include "s3/exchange.hpp"
#include "transfer/curl_basics.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>

#include "s3/digests.hpp"
#include "transfer/response_headers.hpp"
#include "transfer/retry_policy.hpp"
#include "s3/s3_xml.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

// The host[:port] of a request URL, scheme://host[:port]/...
std::string_view host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find('/'));
}

// The head of an answer beyond this is refused: no store needs it.
constexpr std::uint64_t kMaxHeadBytes = 64 * 1024;
// Error bodies are kept up to this; the rest is not read.
constexpr std::uint64_t kMaxErrorBody = 64 * 1024;
// Bodies from this size wait for the store's "100 Continue" (libcurl's
// default), so a refused request does not send them for nothing.
constexpr std::uint64_t kExpectContinueFrom = 1024 * 1024;

const std::string kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one attempt gathered.
struct Attempt {
  const Request* request = nullptr;
  Response response;
  std::uint64_t head_bytes = 0;
  std::uint64_t sent = 0;           // body bytes handed to libcurl
  bool head_refused = false;
  bool body_refused = false;        // longer than allowed
  bool sink_refused = false;
  bool delivered = false;           // a byte reached the caller's sink
  std::optional<std::chrono::seconds> retry_after;

  bool successful() const {
    return response.status >= 200 && response.status <= 299;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& attempt = *static_cast<Attempt*>(pointer);
  const std::size_t length = size * count;
  attempt.head_bytes += length;
  if (attempt.head_bytes > kMaxHeadBytes) {
    attempt.head_refused = true;
    return 0;
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, say) starts over.
    transfer::ResponseHeaders parsed;
    parsed.add_line(line);
    attempt.response.status = parsed.status;
    attempt.response.headers.clear();
    attempt.retry_after.reset();
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "retry-after") {
    attempt.retry_after = transfer::parse_retry_after(value, std::chrono::system_clock::now());
  }
  attempt.response.headers[name] = std::string(value);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* pointer) {
  auto& attempt = *static_cast<Attempt*>(pointer);
  const std::size_t length = size * count;
  const Request& request = *attempt.request;
  const bool success = attempt.successful();
  const std::uint64_t cap = success ? request.max_body_bytes : kMaxErrorBody;
  if (attempt.response.body_bytes + length > cap) {
    // An error body is kept as far as it goes; a successful one is refused.
    if (!success) {
      const auto room = static_cast<std::size_t>(cap - attempt.response.body_bytes);
      attempt.response.body.append(data, room);
      attempt.response.body_bytes = cap;
    } else {
      attempt.body_refused = true;
    }
    return 0;
  }
  attempt.response.body_bytes += length;
  if (success && request.sink) {
    attempt.delivered = true;
    if (!request.sink(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
      attempt.sink_refused = true;
      return 0;
    }
  } else {
    attempt.response.body.append(data, length);
  }
  return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* pointer) {
  auto& attempt = *static_cast<Attempt*>(pointer);
  const Request& request = *attempt.request;
  const std::size_t room = size * count;
  const std::uint64_t total =
      request.body_fd >= 0 ? request.body_length : request.body.size();
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, total - attempt.sent));
  if (want == 0) return 0;
  if (request.body_fd >= 0) {
    ssize_t got;
    do {
      got = ::pread(request.body_fd, buffer, want,
                    static_cast<off_t>(request.body_offset + attempt.sent));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return CURL_READFUNC_ABORT;
    attempt.sent += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  std::memcpy(buffer, request.body.data() + attempt.sent, want);
  attempt.sent += want;
  return want;
}

// The whole body of `request`, read from its file range when it has one.
std::expected<std::vector<std::uint8_t>, std::string> body_bytes(const Request& request) {
  if (request.body_fd < 0) return std::vector<std::uint8_t>(request.body.begin(), request.body.end());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(request.body_length));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(request.body_fd, bytes.data() + filled, bytes.size() - filled,
                                static_cast<off_t>(request.body_offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(got < 0 ? std::string(std::strerror(errno))
                                                 : std::string("the file ended early"));
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// A failure that would have been tried again, had no stop been asked for.
Error stopped(Error error) {
  error.kind = ErrorKind::stopped;
  error.message = "stopped";
  return error;
}

}  // namespace

struct Exchange::Handle {
  CURL* easy = nullptr;
  std::mt19937_64 random{std::random_device{}()};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  // A new handle in place of this one, its connections closed.
  CURL* renew() {
    curl_easy_cleanup(easy);
    easy = curl_easy_init();
    return easy;
  }
};

Exchange::Exchange(StoreConfig config, ExchangeSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)), handle_(new Handle) {
  transfer::init_libcurl_once();
  handle_->easy = curl_easy_init();
}

Exchange::~Exchange() = default;

Result<Response> Exchange::perform(const Request& request, std::span<const long> accepted) {
  CURL* easy = handle_->easy;
  const std::string url = request_url(config_, request.bucket, request.key, request.query);
  const std::string signing = "aws:amz:" + config_.region + ":s3";
  const std::uint64_t body_length =
      request.body_fd >= 0 ? request.body_length : request.body.size();
  const bool uploads = request.method == "PUT" || request.method == "POST";
  // A small body goes at once rather than after the store's "100
  // Continue": waiting would add a round trip to every small object.
  const bool sends_at_once = uploads && body_length > 0 && body_length < kExpectContinueFrom;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  add_header("x-amz-content-sha256: " +
             (request.payload_sha256.empty() ? kEmptySha256 : request.payload_sha256));
  if (!config_.credentials.session_token.empty()) {
    add_header("x-amz-security-token: " + config_.credentials.session_token);
  }
  for (const std::string& line : request.headers) add_header(line);
  const bool typed = std::ranges::any_of(request.headers, [](const std::string& line) {
    return line.size() >= 13 && strncasecmp(line.c_str(), "content-type:", 13) == 0;
  });
  if (request.method == "POST" && !typed) add_header("Content-Type: application/xml");
  // libcurl adds "Expect: 100-continue" to every upload it reads through a
  // callback, and signs every header it is given, an empty one (its way to
  // drop one) included, so the store would find a mismatch.  A store that
  // sees the Expect answers "100 Continue" even to a body sent at once, and
  // one that delays small writes (Nagle's algorithm, a gateway's default)
  // then holds its final answer until that interim one is acknowledged,
  // which this side, with nothing more to send, delays by some 40 ms: a wait
  // on every object.  So a small body with a type goes as fields in memory,
  // which libcurl sends with the head and without an Expect; an untyped one
  // keeps the callback, since libcurl would type fields as a form.
  std::vector<std::uint8_t> fields;
  const bool as_fields = sends_at_once && (typed || request.method == "POST");
  if (as_fields) {
    auto read = body_bytes(request);
    if (!read) {
      return fail(ErrorKind::local, "the body could not be read: " + read.error(), request.bucket,
                  request.key);
    }
    fields = std::move(*read);
  }

  transfer::FetchSettings backoff;
  backoff.backoff_base = settings_.backoff_base;
  backoff.backoff_cap = settings_.backoff_cap;

  for (int attempt_number = 0;; ++attempt_number) {
    if (easy == nullptr) return fail(ErrorKind::local, "libcurl could not be initialised");
    Attempt attempt;
    attempt.request = &request;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, config_.credentials.access_key_id.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, config_.credentials.secret_access_key.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "mirrowpine-manifest");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    // Bytes that keep coming, however slowly, keep a transfer above the
    // minimum rate: the deadline bounds an attempt whatever the store sends.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.attempt_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.min_rate);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(settings_.stall_window.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &attempt);
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (as_fields) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fields.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, fields.data());
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (uploads) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &attempt);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length));
      if (request.method == "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
      if (sends_at_once) curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(easy);
    // A store that answers before reading a body it was sent at once may
    // leave that body on the connection, to be read as the next request:
    // the connection is not used again.
    if (sends_at_once && !attempt.successful()) easy = handle_->renew();
    Error error{ErrorKind::transport, request.bucket, request.key, {}, attempt.response.status, {}};
    bool retryable = false;
    if (attempt.sink_refused) {
      return fail(ErrorKind::local, "the body could not be stored", request.bucket, request.key);
    }
    if (attempt.head_refused || attempt.body_refused) {
      error.kind = ErrorKind::bad_response;
      error.message = attempt.head_refused ? "the answer's head is too large"
                                           : "the answer is larger than expected";
      return std::unexpected(error);
    }
    const bool answered = attempt.response.status != 0;
    if (code != CURLE_OK && !(answered && !attempt.successful() && code == CURLE_WRITE_ERROR)) {
      error.status = 0;
      // The host says which endpoint could not be reached (one found from
      // the region, or a bucket's virtual host, may be a surprise).
      error.message = std::string(curl_easy_strerror(code)) + " (" + std::string(host_of(url)) + ")";
      retryable = transfer::is_transient(code);
    } else if (attempt.successful() ||
               std::ranges::find(accepted, attempt.response.status) != accepted.end()) {
      return std::move(attempt.response);
    } else {
      if (auto body = read_error_body(attempt.response.body)) {
        error.code = std::move(body->code);
        error.message = std::move(body->message);
      }
      error.kind = kind_for_answer(attempt.response.status, error.code);
      retryable = transfer::is_retryable_status(attempt.response.status) ||
                  error.kind == ErrorKind::throttled;
      if (error.kind == ErrorKind::access_denied && error.message.empty()) {
        error.message = error.code == "SignatureDoesNotMatch"
                            ? "the secret key does not match the access key"
                            : "check the credentials and the bucket's permissions";
      }
    }
    if (!retryable || attempt.delivered || attempt_number >= settings_.max_retries) {
      return std::unexpected(error);
    }
    if (settings_.stop.stop_requested()) return std::unexpected(stopped(error));
    std::mutex waiting;
    std::unique_lock lock(waiting);
    std::condition_variable_any().wait_for(
        lock, settings_.stop,
        transfer::backoff_delay(backoff, attempt_number + 1, attempt.retry_after, handle_->random),
        [] { return false; });
    if (settings_.stop.stop_requested()) return std::unexpected(stopped(error));
  }
}

}  // namespace mirrowpine_manifest::tool::s3
