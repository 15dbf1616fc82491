// Checking a distribution: the manifest and every catalog are read, and
// every object is read and hashed (in a folder, only when its size is the
// declared one; from an HTTP origin, fetched and never kept) against the
// size and digest they give.  With trusted keys the signature is checked and
// pins every catalog.
//
// Thread safety: verify() keeps no state; calls may run at once.  The
// observer is called from the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"

namespace mirrowpine_manifest::distribution {

struct VerifyOptions {
  std::string origin;  // a distribution folder, or an http:// or https:// base URL
  // Public key files.  None: for a folder, the keys its state recorded at
  // its last trusted sync, if any; for an origin, the signature goes unchecked.
  std::vector<std::filesystem::path> trusted_keys;
  bool documents_only = false;  // the manifest, signature and catalogs; no object
  int jobs = 8;                 // objects fetched at once from an HTTP origin
};

// What verify finds as it goes, besides progress: each problem at once (a
// catalog may hold millions of files, so they are not collected).
class VerifyObserver : public Observer {
 public:
  // The signature was checked: good, by `key_id`, until `expires`.
  virtual void signature(std::string_view key_id, std::string_view expires) {
    static_cast<void>(key_id), static_cast<void>(expires);
  }
  // Something a client of the distribution would trip on.
  virtual void problem(std::string_view message) { static_cast<void>(message); }
  // A file of a folder no manifest accounts for; it harms no client.
  virtual void stray(std::string_view message) { static_cast<void>(message); }
  // Every object of one namespace was checked.
  virtual void namespace_checked(std::string_view name, std::uint64_t files) {
    static_cast<void>(name), static_cast<void>(files);
  }
};

struct VerifyReport {
  std::string manifest;  // where the manifest is: a path or a URL
  std::uint32_t version = 0;
  std::uint64_t catalogs = 0;
  std::uint64_t files = 0;
  std::uint64_t objects_read = 0;
  std::uint64_t problems = 0;  // the distribution verifies when none
};

// An error is returned when the checking could not be done (an unreadable
// manifest, a refused signature, an origin gone); problems of the
// distribution are counted in the report instead.
Result<VerifyReport> verify(const VerifyOptions& options, VerifyObserver* observer = nullptr,
                            std::stop_token stop = {});

}  // namespace mirrowpine_manifest::distribution
