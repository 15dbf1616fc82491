// Publishing a source tree as a distribution: every file of the tree
// (<namespace>/<file id>, as vyl/portal/0x01000827) is hashed, its object
// written under its URL, and the catalogs (version 2), the history entry, the
// signature document and the manifest follow, the manifest last, so that the
// output folder holds the previous distribution or the new one at every
// instant.  A republish writes only what changed and reads only the files
// whose stamp (size, times, inode) changed since the last one.
//
// What a stop (the stop token, or an error) leaves: the previous
// distribution, whole; the temporary files of this publish are removed.
//
// The report counts the files added, changed, unchanged and removed against
// the release the output folder held before, which the publish reads under
// the folder's lock before it writes anything; the observer hears of each
// changed file once the new release is in place.
//
// Thread safety: publish() may run on any thread; the output folder's lock
// keeps out another publish, prune or sync of it, in any process.  The
// observer is called from the library's threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/file_change.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"

namespace mirrowpine_manifest::distribution {

struct PublishOptions {
  std::filesystem::path source;  // the source tree
  std::filesystem::path out;     // the distribution folder; made when missing
  int format = 2;                // the manifest's version, 1 or 2
  // The objects' URL template; none gives the content-addressed default.
  std::optional<std::string> shard_url_template;
  std::optional<std::string> catalog_url_template;  // version 2 only
  std::array<std::uint32_t, 3> source_version{0, 0, 0};
  // YYYY-MM-DDTHH:MM:SSZ; none: SOURCE_DATE_EPOCH if set, else now.
  std::optional<std::string> generated_at;
  std::optional<std::filesystem::path> boot_archive;
  // Version 1: a file of shard keys, one a line, that the boot archive holds.
  std::optional<std::filesystem::path> boot_covers;
  bool wait = false;         // wait for another holder of the lock, telling the observer
  bool allow_empty = false;  // publish an empty source tree
  bool rehash = false;       // hash every file, whatever the stat cache knows
  std::vector<std::filesystem::path> signing_keys;  // private key files; each signs
  std::string expires = "30d";  // how long the signatures stay valid: a number and s, m, h or d
  // Publish unsigned into a signed folder, removing its signature.  Without
  // it and without signing keys, a signed folder is refused.
  bool remove_signature = false;
  // A root file (root init, root sign) the release is published under: every
  // signing key must be one of its release keys, and it is served at
  // roots/VERSION.json beside the earlier roots OUT serves already, listed
  // in the signature document.  An OUT that serves roots needs one.
  std::optional<std::filesystem::path> root = {};
};

struct PublishReport {
  std::uint64_t files = 0;
  std::uint64_t namespaces = 0;
  // The files against the release the output folder held (none, when it
  // held no manifest or one that cannot be read: every file is then added).
  std::uint64_t files_added = 0;
  std::uint64_t files_changed = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t objects_written = 0;
  std::uint64_t objects_unchanged = 0;
  std::uint64_t documents_written = 0;
  std::uint64_t documents_unchanged = 0;
  std::uint64_t bytes_written = 0;  // of the objects and documents written into OUT
  std::vector<std::string> warnings;  // a stat cache not saved, for instance
};

class PublishObserver : public Observer {
 public:
  // Each file that differs from the release the output folder held, once the
  // new release is in place: namespaces in byte order, file ids ascending.
  virtual void change(const FileChange& change) { static_cast<void>(change); }
};

Result<PublishReport> publish(const PublishOptions& options, PublishObserver* observer = nullptr,
                              std::stop_token stop = {});

}  // namespace mirrowpine_manifest::distribution
