// How the tool shows a retry.
#include "retry_lines.hpp"

#include <unistd.h>

#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

void print_retry(std::string_view failure, std::chrono::milliseconds wait) {
  // Off the progress line, when one is drawn.
  if (::isatty(STDERR_FILENO) == 1) output::terminal_control("\r\033[K");
  output::print_error("retrying in {:.1f} s: {}", static_cast<double>(wait.count()) / 1000,
                      failure);
}

void RetryLines::retry(std::string_view failure, std::chrono::milliseconds wait) {
  if (run_settings().verbose()) print_retry(failure, wait);
}

}  // namespace mirrowpine_manifest::tool
