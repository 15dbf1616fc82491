// Naming the S3 client's failures and mapping the store's answers onto them.
#include "s3/s3_error.hpp"

#include <fmt/format.h>

namespace mirrowpine_manifest::tool::s3 {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::bad_location: return "bad location";
    case ErrorKind::missing_credentials: return "missing credentials";
    case ErrorKind::bad_config: return "bad configuration";
    case ErrorKind::access_denied: return "access denied";
    case ErrorKind::no_such_bucket: return "no such bucket";
    case ErrorKind::no_such_key: return "no such key";
    case ErrorKind::precondition_failed: return "precondition failed";
    case ErrorKind::throttled: return "throttled";
    case ErrorKind::server_error: return "server error";
    case ErrorKind::bad_request: return "request refused";
    case ErrorKind::bad_response: return "bad response";
    case ErrorKind::transport: return "transport error";
    case ErrorKind::local: return "local error";
    case ErrorKind::stopped: return "stopped";
  }
  return "error";
}

std::string Error::describe() const {
  std::string text(kind_name(kind));
  if (!bucket.empty()) {
    text += fmt::format(" (s3://{}{}{})", bucket, key.empty() ? "" : "/", key);
  }
  if (status != 0) text += fmt::format(": HTTP {}", status);
  if (!code.empty()) text += fmt::format(" {}", code);
  if (!message.empty()) text += ": " + message;
  return text;
}

ErrorKind kind_for_answer(long status, std::string_view code) {
  if (code == "NoSuchBucket") return ErrorKind::no_such_bucket;
  if (code == "NoSuchKey" || code == "NoSuchUpload") return ErrorKind::no_such_key;
  if (code == "SlowDown" || code == "Throttling" || code == "ThrottlingException" ||
      code == "RequestLimitExceeded" || status == 429) {
    return ErrorKind::throttled;
  }
  if (code == "AccessDenied" || code == "SignatureDoesNotMatch" ||
      code == "InvalidAccessKeyId" || code == "ExpiredToken" || code == "InvalidToken" ||
      status == 401 || status == 403) {
    return ErrorKind::access_denied;
  }
  if (code == "PreconditionFailed" || status == 412) return ErrorKind::precondition_failed;
  if (status >= 500) return ErrorKind::server_error;
  if (status == 404) return ErrorKind::no_such_key;
  return ErrorKind::bad_request;
}

}  // namespace mirrowpine_manifest::tool::s3
