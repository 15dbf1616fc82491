// Failures of the S3 client as values: what went wrong (a kind the caller
// can act on), which bucket and key it concerns, and what the store said
// (its HTTP status and the Code of its XML error body).  No credential ever
// goes into an error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool::s3 {

enum class ErrorKind {
  bad_location,         // an s3:// URL, bucket name, key or endpoint refused before any request
  missing_credentials,  // no access key and secret in the environment or the shared files
  bad_config,           // a shared config or credentials file could not be read
  access_denied,        // 403: no permission, an unknown key id or a signature mismatch
  no_such_bucket,
  no_such_key,          // also a missing multipart upload
  precondition_failed,  // 412 from a conditional request
  throttled,            // 429 or 503 SlowDown, still so after the retries
  server_error,         // any other 5xx, still so after the retries
  bad_request,          // any other 4xx
  bad_response,         // an answer the client cannot use: too large, malformed XML
  transport,            // no HTTP answer: connection, timeout, TLS
  local,                // a local file could not be read, or the caller's sink refused
  stopped,              // the caller asked the operation to stop
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string bucket;
  std::string key;
  std::string code;      // the store's error Code ("NoSuchBucket"), when it sent one
  long status = 0;       // the HTTP status; 0 without an answer
  std::string message;   // the store's Message, or the client's own words

  // One line for a person: the kind, the bucket and key, status, code and
  // message.  Plain text: escape it before it reaches a terminal.
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, std::string bucket = {},
                                   std::string key = {}) {
  return std::unexpected(Error{kind, std::move(bucket), std::move(key), {}, 0, std::move(message)});
}

// The kind for a store's error answer, from its status and Code.
ErrorKind kind_for_answer(long status, std::string_view code);

}  // namespace mirrowpine_manifest::tool::s3
