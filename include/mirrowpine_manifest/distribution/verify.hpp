// Checking a distribution: the manifest and every catalog are read, and
// every object is read and hashed (in a folder, only when its size is the
// declared one; from an HTTP origin, fetched and never kept) against the
// size and digest they give.  With trusted keys the signature is checked and
// pins every catalog.
//
// Thread safety: verify() keeps no state; calls may run at once.  The
// observer is called from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"

namespace mirrowpine_manifest::distribution {

struct VerifyOptions {
  std::string origin;  // a distribution folder, or an http://, https:// or s3:// base URL
  // Public key files.  None: for a folder, the keys its state recorded at
  // its last trusted sync, if any; for an origin, the signature goes unchecked.
  std::vector<std::filesystem::path> trusted_keys;
  bool documents_only = false;  // the manifest, signature and catalogs; no object
  int jobs = 8;                 // objects fetched at once from an HTTP origin
  // A root document's bytes (as `root init` writes and `root sign` signs),
  // instead of trusted_keys: releases must carry the signatures of its
  // release threshold of release keys, and the newer roots the origin lists
  // are followed from it.  Empty: none.
  std::vector<std::uint8_t> trusted_root = {};
  // How long past its expiry a release signature or a root is still
  // accepted (a device that was offline); zero: none.
  std::chrono::seconds accept_expired{0};
  StoreSettings store{};  // how an s3:// place is reached
};

// What a problem or a note is about.  Each kind's name (to_string) is a
// stable word that scripts may rely on.
enum class FindingKind {
  // Problems: what a client of the distribution would trip on.
  missing,             // an object or catalog the documents name is not there
  unreadable,          // an object that is there but cannot be read or fetched
  size_mismatch,       // an object of another size than the documents give
  digest_mismatch,     // an object whose SHA-256 is not the one given
  bad_catalog,         // a catalog that cannot be read or decoded
  catalog_version,     // a catalog of another format version than the manifest says
  repeated_file_id,    // a catalog lists a file id more than once
  repeated_namespace,  // the manifest lists a namespace more than once
  shared_catalog,      // two namespaces of the manifest share one catalog URL
  noncanonical_key,    // a version-1 shard key not in canonical form, so never found
  // Notes: files of a folder no manifest accounts for; they harm no client.
  temporary_files,     // left by a publish or sync that was stopped
  unreferenced_files,  // referenced by no manifest, current or kept
  unreadable_history,  // a manifest of the history that cannot be read
  unlisted_folder,     // the folder's files cannot be listed
};

// The kind's name, as in the enumeration ("size_mismatch").
std::string_view to_string(FindingKind kind);

// One problem or note.  Exactly one of `path` and `url` is set.
struct VerifyFinding {
  FindingKind kind = FindingKind::unreadable;
  std::string path;     // in a folder: the file concerned (the folder itself for a note on several)
  std::string url;      // at an origin: the URL concerned
  std::string key;      // the shard key of the one file concerned, when there is one
  // Plain text for a person; it names the path or URL.  Pass it through
  // printable() before it reaches a terminal.
  std::string message;
};

// What verify finds as it goes, besides progress: each problem at once (a
// catalog may hold millions of files, so they are not collected).  Notes
// come after every problem.
class VerifyObserver : public Observer {
 public:
  // The signature was checked: good, by `key_id`, until `expires`.
  virtual void signature(std::string_view key_id, std::string_view expires) {
    static_cast<void>(key_id), static_cast<void>(expires);
  }
  // Something a client of the distribution would trip on.
  virtual void problem(const VerifyFinding& problem) { static_cast<void>(problem); }
  // Files of a folder no manifest accounts for; they harm no client.
  virtual void note(const VerifyFinding& note) { static_cast<void>(note); }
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
