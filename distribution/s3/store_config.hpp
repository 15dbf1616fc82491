// Where the store is and who we are to it, found the way the S3 ecosystem's
// tools find it: the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN, AWS_REGION, AWS_DEFAULT_REGION, AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL, AWS_PROFILE, AWS_DEFAULT_PROFILE) and the shared files
// ~/.aws/credentials ("[NAME]" sections) and ~/.aws/config ("[default]",
// "[profile NAME]"), whose places AWS_SHARED_CREDENTIALS_FILE and
// AWS_CONFIG_FILE override (a device such as /dev/null reads as empty).
//
// Precedence, first found wins:
//   profile:  explicit (the command line, StoreSettings); AWS_PROFILE;
//             AWS_DEFAULT_PROFILE; "default"
//   keys:     the profile's files when a profile is given explicitly; else
//             the environment's pair; else the profile in the credentials
//             file, then its credential_process in the config file (run,
//             see credential_process.hpp), then its keys in the config file
//   region:   explicit; AWS_REGION; AWS_DEFAULT_REGION; the profile's
//             region in the config file; "us-east-1"
//   endpoint: explicit; AWS_ENDPOINT_URL_S3; AWS_ENDPOINT_URL; the
//             profile's endpoint_url in the config file; AWS's own
//   addressing: explicit; the profile's nested "s3 = / addressing_style =
//             virtual|path|auto"; else a store other than AWS (any explicit
//             endpoint) path-style (http://host/bucket/key) and AWS's own
//             endpoint virtual-hosted (https://bucket.s3.REGION.amazonaws.com/key)
//
// A bucket name holding a dot is always addressed path-style.  Lookups go
// through ConfigSources, so tests pass their own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <mirrowpine_manifest/distribution/store_settings.hpp>
#include <string>

#include "s3/s3_error.hpp"

namespace mirrowpine_manifest::tool::s3 {

struct ConfigSources {
  std::map<std::string, std::string> environment;
  std::filesystem::path home;  // where .aws/ is looked for; empty: nowhere

  // The process's environment and $HOME.
  static ConfigSources from_process();
};

enum class Addressing { path_style, virtual_host };

struct ConfigOverrides {
  std::optional<std::string> profile{};
  std::optional<std::string> region{};
  std::optional<std::string> endpoint_url{};
  std::optional<Addressing> addressing{};
};

// The overrides a call's public settings give: each one set.
ConfigOverrides overrides_of(const distribution::StoreSettings& store);

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never printed
  std::string session_token;      // may be empty; never printed
};

struct StoreConfig {
  Credentials credentials;
  std::string region;
  std::string endpoint;  // "scheme://host[:port]", no trailing '/'
  Addressing addressing = Addressing::path_style;
  // Where each value came from ("environment", "credentials file [NAME]",
  // ...), for diagnostics; never a value itself.
  std::string credentials_source;
};

Result<StoreConfig> resolve_store_config(const ConfigSources& sources,
                                         const ConfigOverrides& overrides = {});

// `url` checked as an endpoint: http or https, a host, an optional port,
// no user, path, query or fragment (a lone trailing '/' is dropped).
Result<std::string> checked_endpoint(std::string_view url);

}  // namespace mirrowpine_manifest::tool::s3
