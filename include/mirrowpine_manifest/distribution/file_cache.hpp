// Files fetched on demand into a local cache, one at a time, each verified.
//
// The cache folder is laid out as a mirror of the origin is: its manifest at
// the root (checked against the trusted keys, never older than the one it
// accepted last), and below it only the catalogs and objects it was asked
// for, each at its relative URL.  get() refreshes the manifest, looks the file
// up, and fetches its namespace's catalog and its object only when the cache
// lacks them: from a cold cache that is the manifest (with its signature when
// keys are trusted), one catalog and one object; from a warm one, the
// manifest alone.
//
// Offline: cached() answers from what the cache verified, with no request;
// get() falls back on it when no origin can be reached at all, and fails
// with ErrorKind::unreachable when the cache lacks the file too.
//
// Thread safety: a FileCache is used by one thread at a time.  Several
// processes may share a cache folder: each call holds the folder's lock (the
// one sync takes) for its duration, waiting for another holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/http.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/transfer_control.hpp"
#include "mirrowpine_manifest/shard_key.hpp"

namespace mirrowpine_manifest::distribution {

struct FileCacheOptions {
  // An http:// or https:// base URL, or a distribution folder.
  std::string origin;
  // The cache folder; made when missing.
  std::filesystem::path cache;
  // Public key files.  With none, the keys the cache recorded when it last
  // trusted some; with none recorded, the manifest is taken unsigned.
  std::vector<std::filesystem::path> trusted_keys;
  int retries = 5;                          // further attempts per transfer
  std::chrono::seconds timeout{600};        // one attempt at one transfer
  // A root document's bytes (as `root init` writes and `root sign` signs),
  // instead of trusted_keys: releases must carry the signatures of its
  // release threshold of release keys, and the newer roots the origin lists
  // are followed from it.  Empty: none.
  std::vector<std::uint8_t> trusted_root = {};
  // How long past its expiry a release signature or a root is still
  // accepted (a device that was offline); zero: none.
  std::chrono::seconds accept_expired{0};
  // Further http:// or https:// base URLs of the same distribution, beside
  // an http:// or https:// origin, used as SyncOptions::mirrors says: the
  // object from any of them, the manifest and catalogs from a mirror only
  // when trusted keys check the signature.
  std::vector<std::string> mirrors{};
  // Public keys given as the bytes of KEY.pub files (a launcher may carry
  // its publisher's key in its own binary), beside trusted_keys.
  std::vector<std::string> trusted_key_pems{};
  HttpOptions http{};  // User-Agent, extra headers and CA bundle of every request
  // A rate limit and pause the caller may change while a get() runs.
  std::shared_ptr<TransferControl> control{};
};

struct CachedFile {
  std::filesystem::path path;  // the verified copy, beneath the cache folder
  std::uint64_t size = 0;
  bool fetched = false;        // false when the cache held it already
};

class FileCache {
 public:
  // Checks the options and makes the cache folder; reads nothing from the
  // origin yet.
  static Result<FileCache> open(const FileCacheOptions& options);

  FileCache(FileCache&&) noexcept;
  FileCache& operator=(FileCache&&) noexcept;
  ~FileCache();

  // Brings the cache's manifest up to the origin's.  An unchanged manifest
  // costs one request; its signature is checked again against the clock
  // without a fetch.
  Result<void> refresh(std::stop_token stop = {});

  // A verified local copy of `file`: refreshes first when this FileCache has
  // not, then fetches what the cache lacks.  A copy in the cache is hashed
  // before it is returned.  `observer` hears of the object's transfer.
  Result<CachedFile> get(const ShardKey& file, Observer* observer = nullptr,
                         std::stop_token stop = {});

  // The verified copy of `file` in the release the cache accepted last,
  // without any request: its manifest (under trusted keys, the one the
  // cache's state records as accepted), the namespace's catalog and the
  // object as the cache holds them, the object hashed before it is
  // returned.  not_found when the cache does not hold the file ("not in
  // the cache"), or holds no manifest yet.
  Result<CachedFile> cached(const ShardKey& file, std::stop_token stop = {});

 private:
  struct State;
  explicit FileCache(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mirrowpine_manifest::distribution
