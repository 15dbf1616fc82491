// Reading the environment and the shared INI files for credentials, region
// and endpoint.
#include "s3/store_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace mirrowpine_manifest::tool::s3 {

namespace {

namespace fs = std::filesystem;

// Shared files larger than this are refused rather than read.
constexpr std::uintmax_t kMaxSharedFileBytes = 1 << 20;

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An INI file as the shared files write it: "[section]" lines, "key = value"
// lines, comments from '#' or ';' at a line's start.  Indented lines (the
// nested "s3 =" settings) are skipped.  A missing file is an empty one.
Result<IniFile> read_ini(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) {
    // A path the system cannot even look at (too long, say) is an error,
    // never an exception.
    std::error_code looked;
    if (!fs::exists(path, looked) && !looked) return IniFile{};
    return fail(ErrorKind::bad_config, "cannot read " + path.string() + ": " + error.message());
  }
  if (size > kMaxSharedFileBytes) {
    return fail(ErrorKind::bad_config, path.string() + " is larger than 1 MiB");
  }
  std::ifstream in(path);
  if (!in) return fail(ErrorKind::bad_config, "cannot open " + path.string());
  IniFile file;
  Section* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    if (text.front() == '[') {
      if (text.back() != ']') {
        section = nullptr;
        continue;
      }
      section = &file[std::string(trimmed(text.substr(1, text.size() - 2)))];
      continue;
    }
    const std::size_t equals = text.find('=');
    if (section == nullptr || equals == std::string_view::npos) continue;
    std::string key(trimmed(text.substr(0, equals)));
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
    (*section)[key] = std::string(trimmed(text.substr(equals + 1)));
  }
  if (in.bad()) return fail(ErrorKind::bad_config, "cannot read " + path.string());
  return file;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& map,
                                  const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

const Section* section_of(const IniFile& file, const std::string& name) {
  const auto found = file.find(name);
  return found == file.end() ? nullptr : &found->second;
}

// Keys from one INI section, when it holds both halves of a pair.
std::optional<Credentials> keys_in(const Section* section) {
  if (section == nullptr) return std::nullopt;
  auto id = lookup(*section, "aws_access_key_id");
  auto secret = lookup(*section, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return Credentials{*id, *secret, lookup(*section, "aws_session_token").value_or("")};
}

}  // namespace

ConfigSources ConfigSources::from_process() {
  ConfigSources sources;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || !text.starts_with("AWS_")) continue;
    sources.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    sources.home = home;
  }
  return sources;
}

Result<std::string> checked_endpoint(std::string_view url) {
  // A password in the URL stays out of the message.
  std::string shown(url);
  if (const std::size_t at = shown.find('@'); at != std::string::npos) {
    const std::size_t scheme = shown.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    if (from <= at) shown.replace(from, at - from, "...");
  }
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail(ErrorKind::bad_location, "an endpoint URL starts with http:// or https://: " + shown);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return fail(ErrorKind::bad_location, "an endpoint URL names a host: " + shown);
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = std::isalnum(byte) || c == '.' || c == '-' || c == ':' || c == '[' ||
                         c == ']' || c == '_';
    if (!allowed) {
      return fail(ErrorKind::bad_location,
                  "an endpoint URL is scheme://host[:port], with no user, path or query: " +
                      shown);
    }
  }
  return std::string(url.substr(0, url.size() - (url.ends_with('/') ? 1 : 0)));
}

Result<StoreConfig> resolve_store_config(const ConfigSources& sources,
                                         const ConfigOverrides& overrides) {
  const auto& env = sources.environment;
  const std::string profile =
      overrides.profile.value_or(lookup(env, "AWS_PROFILE").value_or("default"));

  fs::path credentials_path;
  fs::path config_path;
  if (auto path = lookup(env, "AWS_SHARED_CREDENTIALS_FILE")) {
    credentials_path = *path;
  } else if (!sources.home.empty()) {
    credentials_path = sources.home / ".aws" / "credentials";
  }
  if (auto path = lookup(env, "AWS_CONFIG_FILE")) {
    config_path = *path;
  } else if (!sources.home.empty()) {
    config_path = sources.home / ".aws" / "config";
  }
  IniFile credentials_file;
  IniFile config_file;
  if (!credentials_path.empty()) {
    auto file = read_ini(credentials_path);
    if (!file) return std::unexpected(file.error());
    credentials_file = std::move(*file);
  }
  if (!config_path.empty()) {
    auto file = read_ini(config_path);
    if (!file) return std::unexpected(file.error());
    config_file = std::move(*file);
  }
  const Section* config_section =
      section_of(config_file, profile == "default" ? "default" : "profile " + profile);

  StoreConfig config;
  std::optional<Credentials> keys;
  const auto environment_keys = [&]() -> std::optional<Credentials> {
    auto id = lookup(env, "AWS_ACCESS_KEY_ID");
    auto secret = lookup(env, "AWS_SECRET_ACCESS_KEY");
    if (!id || !secret) return std::nullopt;
    return Credentials{*id, *secret, lookup(env, "AWS_SESSION_TOKEN").value_or("")};
  };
  if (!overrides.profile) {
    keys = environment_keys();
    if (keys) config.credentials_source = "environment";
  }
  if (!keys) {
    keys = keys_in(section_of(credentials_file, profile));
    if (keys) config.credentials_source = "credentials file [" + profile + "]";
  }
  if (!keys) {
    keys = keys_in(config_section);
    if (keys) config.credentials_source = "config file [" + profile + "]";
  }
  if (!keys) {
    return fail(ErrorKind::missing_credentials,
                "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
                "profile \"" + profile + "\" keys in " +
                    (credentials_path.empty() ? std::string("~/.aws/credentials")
                                              : credentials_path.string()));
  }
  config.credentials = std::move(*keys);

  const auto from_config = [&](const std::string& key) -> std::optional<std::string> {
    return config_section == nullptr ? std::nullopt : lookup(*config_section, key);
  };
  config.region = overrides.region.value_or(
      lookup(env, "AWS_REGION")
          .value_or(lookup(env, "AWS_DEFAULT_REGION")
                        .value_or(from_config("region").value_or("us-east-1"))));
  if (config.region.empty() || !std::ranges::all_of(config.region, [](unsigned char c) {
        return std::isalnum(c) || c == '-';
      })) {
    return fail(ErrorKind::bad_config, "bad region name: " + config.region);
  }

  std::optional<std::string> endpoint = overrides.endpoint_url;
  if (!endpoint) endpoint = lookup(env, "AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = lookup(env, "AWS_ENDPOINT_URL");
  if (!endpoint) endpoint = from_config("endpoint_url");
  if (endpoint) {
    auto checked = checked_endpoint(*endpoint);
    if (!checked) return std::unexpected(checked.error());
    config.endpoint = std::move(*checked);
    config.addressing = Addressing::path_style;
  } else {
    config.endpoint = "https://s3." + config.region + ".amazonaws.com";
    config.addressing = Addressing::virtual_host;
  }
  return config;
}

}  // namespace mirrowpine_manifest::tool::s3
