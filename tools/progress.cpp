// Drawing the progress bar.
#include "progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t BAR_WIDTH = 30;

}  // namespace

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total > 0 && !run_settings().quiet() && ::isatty(STDERR_FILENO) == 1) {
  if (enabled_) draw(0);
}

Progress::~Progress() {
  if (enabled_) output::terminal_control("\r\033[K");
}

void Progress::advance() {
  const std::size_t done = done_.fetch_add(1) + 1;
  if (enabled_) draw(done);
}

void Progress::draw(std::size_t done) {
  const std::lock_guard lock(draw_mutex_);
  // Redraw only when the bar moves by at least a tenth of a percent.
  const std::size_t permille = done * 1000 / total_;
  if (done != 0 && done != total_ && permille == drawn_permille_) return;
  drawn_permille_ = permille;
  const std::size_t filled = done * BAR_WIDTH / total_;
  output::terminal_control(fmt::format("\r{} [{}{}] {}/{}", label_, std::string(filled, '#'),
                                       std::string(BAR_WIDTH - filled, ' '), done, total_));
}

}  // namespace mirrowpine_manifest::tool
