// A progress bar on stderr, drawn only when stderr is a terminal so that
// logs and pipes see nothing of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>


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

// Each stage of a long operation as a bar of its own.
class ProgressBars {
 public:
  void begin(std::string_view label, std::uint64_t total) {
    bar_.emplace(std::string(label), static_cast<std::size_t>(total));
  }
  void advance() { bar_->advance(); }
  void end() { bar_.reset(); }

 private:
  std::optional<Progress> bar_;
};

}  // namespace mirrowpine_manifest::tool
