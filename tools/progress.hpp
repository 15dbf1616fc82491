// A progress bar on stderr, drawn only when stderr is a terminal so that
// logs and pipes see nothing of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace mirrowpine_manifest::tool {

class Progress {
 public:
  Progress(std::string label, std::size_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Clears the bar's line.
  ~Progress();

  // Counts one finished item; safe to call from several threads.
  void advance();

 private:
  void draw(std::size_t done);

  std::string label_;
  std::size_t total_;
  bool enabled_;
  std::atomic<std::size_t> done_{0};
  std::mutex draw_mutex_;
  std::size_t drawn_permille_ = 0;
};

}  // namespace mirrowpine_manifest::tool
