// How a long operation reports its counted stages ("hashing", 12,000 files)
// to whoever runs it.  The library never draws or prints: the tool turns
// stages into a progress bar, a program embedding the library into its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirrowpine_manifest::tool {

class StageObserver {
 public:
  virtual ~StageObserver() = default;
  // A stage of `total` items begins.
  virtual void begin(std::string_view label, std::uint64_t total) = 0;
  // One more item of the stage is done.  Called from any of the stage's
  // threads, so it must be safe to call concurrently.
  virtual void advance() = 0;
  // The stage is over, done or not.
  virtual void end() = 0;
};

// One stage, ended when it goes out of scope.
class Stage {
 public:
  Stage(StageObserver& observer, std::string_view label, std::uint64_t total)
      : observer_(observer) {
    observer_.begin(label, total);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() { observer_.end(); }
  void advance() { observer_.advance(); }

 private:
  StageObserver& observer_;
};

}  // namespace mirrowpine_manifest::tool
