// How a call reaches an s3:// place, as the S3 tools' own options say it:
// the profile, region and endpoint, and how the bucket is addressed.  Each
// left empty is found as the AWS tools find it: the AWS_* environment, then
// the shared files ~/.aws/credentials and ~/.aws/config (see
// docs/object-storage.md for the order).
#pragma once

#include <string>

namespace mirrowpine_manifest::distribution {

struct StoreSettings {
  // The profile of the shared files whose keys (or credential_process) and
  // settings are used; empty: AWS_PROFILE, AWS_DEFAULT_PROFILE, "default".
  std::string profile{};
  std::string region{};        // empty: AWS_REGION, AWS_DEFAULT_REGION, the profile's
  std::string endpoint_url{};  // http(s)://host[:port]; empty: AWS_ENDPOINT_URL_S3, ...
  // The bucket in the host name (virtual, bucket.host) or in the path
  // (path, host/bucket).  automatic: the profile's s3 addressing_style when
  // it sets one, else path-style for an endpoint of your own and virtual for
  // AWS's.
  enum class Addressing { automatic, path, virtual_host };
  Addressing addressing = Addressing::automatic;
};

}  // namespace mirrowpine_manifest::distribution
