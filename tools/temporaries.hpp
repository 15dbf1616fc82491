// The temporary files a publish creates in its output folder, removed when
// the publish fails and when it is stopped by SIGINT or SIGTERM.
//
// While a Temporaries object lives, SIGINT and SIGTERM (and SIGUSR2, which
// it uses itself) are blocked in the thread that made it and in every thread
// started after it; a thread of its own waits for them, removes every temporary file still registered and
// ends the process with exit code 128 + the signal's number.  A file is
// created and registered under one lock, so none is created after that
// thread has started removing.  A SIGKILL leaves them behind; the next
// publish or sync reclaims them (reclaim_and_list).
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/tool_error.hpp"
#include "io/fd.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

class Temporaries {
 public:
  explicit Temporaries(const Folder& out);
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  // Removes every file still registered, then stops watching for signals.
  ~Temporaries();

  // Creates temporary file `relative` for writing and registers it.
  Result<Fd> create(const std::string& relative);
  // Stops tracking `relative`: it was renamed into place or removed.
  void forget(const std::string& relative);
  // Removes `relative` and stops tracking it.
  void discard(const std::string& relative);

 private:
  void watch_signals();
  void remove_registered();

  const Folder& out_;
  std::mutex mutex_;
  std::set<std::string> registered_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// Removes the temporary files that stopped publishes and syncs left in `out`
// (the caller holds the folder's lock, so none of them still runs), and
// returns every regular file's path, the tool's own state aside.
Result<std::set<std::string>> reclaim_and_list(const Folder& out);

}  // namespace mirrowpine_manifest::tool
