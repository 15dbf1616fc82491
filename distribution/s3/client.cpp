// Single-request S3 operations: buckets, objects, batch delete, listing.
#include "s3/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "s3/digests.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool::s3 {

namespace {

ObjectInfo info_from(const Response& response) {
  ObjectInfo info;
  const auto header = [&](const char* name) -> std::string {
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? std::string() : found->second;
  };
  const std::string length = header("content-length");
  std::from_chars(length.data(), length.data() + length.size(), info.size);
  const std::string quoted = header("etag");
  std::string_view etag = quoted;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  info.etag = etag;
  info.content_type = header("content-type");
  info.cache_control = header("cache-control");
  info.sha256 = header("x-amz-meta-sha256");
  return info;
}

// Header lines are built from the caller's values; a line break in one
// would smuggle in another header.
bool is_header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

Result<std::vector<std::string>> Client::option_headers(const PutOptions& options,
                                                        const std::string& bucket,
                                                        const std::string& key) {
  if (!is_header_safe(options.content_type) || !is_header_safe(options.cache_control) ||
      !is_header_safe(options.sha256)) {
    return fail(ErrorKind::bad_location, "a header value holds a line break", bucket, key);
  }
  std::vector<std::string> headers;
  if (!options.content_type.empty()) headers.push_back("Content-Type: " + options.content_type);
  if (!options.cache_control.empty()) headers.push_back("Cache-Control: " + options.cache_control);
  if (!options.sha256.empty()) headers.push_back("x-amz-meta-sha256: " + options.sha256);
  return headers;
}

Client::Client(StoreConfig config, ClientSettings settings)
    : settings_(std::move(settings)), exchange_(std::move(config), settings_.exchange) {
  settings_.part_bytes = std::max(settings_.part_bytes, MIN_PART_BYTES);
  settings_.part_jobs = std::max(settings_.part_jobs, 1);
}

Result<void> Client::create_bucket(const std::string& bucket) {
  Request request = make_request("PUT", bucket);
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<void> Client::delete_bucket(const std::string& bucket) {
  Request request = make_request("DELETE", bucket);
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<ObjectInfo> Client::head(const std::string& bucket, const std::string& key) {
  Request request = make_request("HEAD", bucket, key);
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  return info_from(*response);
}

Result<ObjectInfo> Client::get(const std::string& bucket, const std::string& key,
                               const std::function<bool(std::span<const std::uint8_t>)>& sink,
                               std::uint64_t max_bytes) {
  Request request = make_request("GET", bucket, key);
  request.sink = sink;
  request.max_body_bytes = max_bytes;
  auto response = exchange_.perform(request);
  if (!response) return std::unexpected(response.error());
  ObjectInfo info = info_from(*response);
  if (response->body_bytes != info.size && response->headers.contains("content-length")) {
    return fail(ErrorKind::transport, "the body ended before its length", bucket, key);
  }
  info.size = response->body_bytes;
  return info;
}

Result<Response> Client::send_put(const std::string& bucket, const std::string& key,
                                  std::span<const std::uint8_t> body, const PutOptions& options,
                                  std::string condition) {
  auto headers = option_headers(options, bucket, key);
  if (!headers) return std::unexpected(headers.error());
  Request request = make_request("PUT", bucket, key);
  request.headers = std::move(*headers);
  if (!condition.empty()) request.headers.push_back(std::move(condition));
  request.body = body;
  request.payload_sha256 = sha256_hex(body);
  return exchange_.perform(request);
}

Result<PutOutcome> Client::put(const std::string& bucket, const std::string& key,
                               std::span<const std::uint8_t> body, const PutOptions& options) {
  auto response = send_put(bucket, key, body, options,
                           options.if_absent ? "If-None-Match: *" : std::string());
  if (!response) {
    if (options.if_absent && response.error().kind == ErrorKind::precondition_failed) {
      return PutOutcome::already_there;
    }
    return std::unexpected(response.error());
  }
  return PutOutcome::created;
}

Result<std::string> Client::put_if_held(const std::string& bucket, const std::string& key,
                                        std::span<const std::uint8_t> body,
                                        const PutOptions& options,
                                        const std::optional<std::string>& held) {
  if (held && (held->empty() || !is_header_safe(*held) || held->find('"') != std::string::npos))
    return fail(ErrorKind::bad_response, "the store gave the key an unusable ETag", bucket, key);
  // The ETag goes without its quotes first: the RADOS Gateway compares
  // If-Match with the bare ETag and refuses the quoted form.  A store that
  // wants it quoted, as HTTP has it, refuses the bare one: when the key
  // still gives the ETag held, the write is tried once more, quoted.
  auto response =
      send_put(bucket, key, body, options, held ? "If-Match: " + *held : "If-None-Match: *");
  if (!response && held && response.error().kind == ErrorKind::precondition_failed) {
    auto now = head(bucket, key);
    if (now && now->etag == *held)
      response = send_put(bucket, key, body, options, "If-Match: \"" + *held + "\"");
  }
  if (!response) return std::unexpected(response.error());
  // A store that sends no ETag back has the one a single-part upload gets.
  std::string etag = info_from(*response).etag;
  return etag.empty() ? md5_hex(std::string_view(reinterpret_cast<const char*>(body.data()),
                                                body.size()))
                      : etag;
}

Result<void> Client::remove(const std::string& bucket, const std::string& key) {
  Request request = make_request("DELETE", bucket, key);
  auto response = exchange_.perform(request);
  if (!response && response.error().kind != ErrorKind::no_such_key) {
    return std::unexpected(response.error());
  }
  return {};
}

Result<std::vector<DeleteFailure>> Client::remove_many(const std::string& bucket,
                                                       std::span<const std::string> keys) {
  std::vector<DeleteFailure> failures;
  for (std::size_t at = 0; at < keys.size(); at += MAX_DELETE_KEYS) {
    const auto batch = keys.subspan(at, std::min(MAX_DELETE_KEYS, keys.size() - at));
    const std::string document = delete_request(batch);
    Request request = make_request("POST", bucket, {}, {{"delete", ""}});
    request.headers.push_back("Content-MD5: " + md5_base64(document));
    request.body = std::span(reinterpret_cast<const std::uint8_t*>(document.data()),
                             document.size());
    request.payload_sha256 = sha256_hex(document);
    request.max_body_bytes = settings_.max_list_page_bytes;
    auto response = exchange_.perform(request);
    if (!response) return std::unexpected(response.error());
    // Some stores answer 200 with an error document.
    if (auto error = read_error_body(response->body)) {
      Error failure{kind_for_answer(500, error->code), bucket, {}, error->code, 200,
                    error->message};
      return std::unexpected(failure);
    }
    auto result = read_delete_result(response->body);
    if (!result) {
      result.error().bucket = bucket;
      return std::unexpected(result.error());
    }
    std::ranges::move(*result, std::back_inserter(failures));
  }
  return failures;
}

Result<void> Client::list(const std::string& bucket, const std::string& prefix,
                          const std::function<bool(std::span<const ListedObject>)>& on_page,
                          int max_keys) {
  std::string token;
  for (std::size_t page_number = 0;; ++page_number) {
    if (page_number >= settings_.max_list_pages) {
      return fail(ErrorKind::bad_response,
                  "the listing goes on past " + std::to_string(settings_.max_list_pages) +
                      " pages",
                  bucket, prefix);
    }
    Request request = make_request("GET", bucket);
    request.query = {{"list-type", "2"},
                     {"max-keys", std::to_string(std::clamp(max_keys, 1, 1000))},
                     {"prefix", prefix}};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    request.max_body_bytes = settings_.max_list_page_bytes;
    auto response = exchange_.perform(request);
    if (!response) return std::unexpected(response.error());
    auto page = read_list_page(response->body);
    if (!page) {
      page.error().bucket = bucket;
      return std::unexpected(page.error());
    }
    // A key outside the prefix could lead a caller to read or remove
    // another prefix's keys: the whole listing is refused rather than that
    // key passed over.
    for (const ListedObject& object : page->objects) {
      if (object.key.size() > MAX_KEY_BYTES || !object.key.starts_with(prefix)) {
        return fail(ErrorKind::bad_response,
                    "the store's listing of \"" + prefix + "\" holds the key \"" +
                        object.key.substr(0, MAX_KEY_BYTES) + "\", outside it",
                    bucket, prefix);
      }
    }
    if (!on_page(page->objects)) return {};
    if (!page->truncated) return {};
    if (page->next_continuation_token == token || page->next_continuation_token.size() > 4096) {
      return fail(ErrorKind::bad_response, "the listing's continuation token does not advance",
                  bucket, prefix);
    }
    token = std::move(page->next_continuation_token);
  }
}

Result<void> list_distribution(Client& client, const std::string& bucket,
                               const std::string& prefix,
                               const std::function<bool(std::span<const ListedObject>)>& on_page) {
  std::optional<Error> refused;
  auto listed = client.list(bucket, prefix, [&](std::span<const ListedObject> page) {
    for (const ListedObject& object : page) {
      if (const std::string why = listed_key_refusal(object.key, prefix); !why.empty()) {
        refused = Error{ErrorKind::bad_response, bucket, prefix, {}, 0,
                        "the store's listing of \"" + prefix + "\" holds the key \"" +
                            object.key + "\": " + why};
        return false;
      }
    }
    return on_page(page);
  });
  if (refused) return std::unexpected(std::move(*refused));
  return listed;
}

}  // namespace mirrowpine_manifest::tool::s3
