// Checked, escaped writes to standard output and standard error.
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <mirrowpine_manifest/distribution/text.hpp>
#include <system_error>

#include "json_line.hpp"
#include "option_flags.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool::output {

namespace {

// Standard output is written once this much is buffered.
constexpr std::size_t FLUSH_BYTES = std::size_t{64} << 10;

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}

  // Appends `text`; writes the buffer when it holds FLUSH_BYTES or `now`.
  void add(std::string_view text, bool now) {
    buffer_ += text;
    if (now || buffer_.size() >= FLUSH_BYTES) flush();
  }

  // Writes the whole buffer, retrying short writes and EINTR.
  void flush() {
    std::string_view rest = buffer_;
    while (!rest.empty() && error_ == 0) {
      const ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written > 0) {
        rest.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno != EINTR) {
        error_ = errno;
      } else if (written == 0) {
        error_ = EIO;
      }
    }
    buffer_.clear();
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;  // errno of the first failed write, 0 while all succeeded
};

std::mutex streams_mutex;
Stream standard_output(STDOUT_FILENO);
Stream standard_error(STDERR_FILENO);

void write_out(std::string_view text) {
  const std::lock_guard lock(streams_mutex);
  standard_output.add(text, false);
}

void write_error(std::string_view text) {
  const std::lock_guard lock(streams_mutex);
  standard_output.flush();
  standard_error.add(text, true);
}

}  // namespace

void line(std::string_view text) { write_out(distribution::printable(text) + '\n'); }

void error_line(std::string_view text) { write_error(distribution::printable(text) + '\n'); }

namespace {

template <class PrintLine>
void each_line(std::string_view text, PrintLine print_line) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    const std::size_t newline = text.find('\n');
    print_line(text.substr(0, newline));
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

void lines(std::string_view text) {
  if (!text.empty()) each_line(text, line);
}

void error_lines(std::string_view text) {
  if (!text.empty()) each_line(text, error_line);
}

void json_line(std::string_view json) { write_out(std::string(json) + '\n'); }

void json_text(std::string_view json) { write_out(json); }

void verbatim(std::string_view text) { write_out(text); }

void terminal_control(std::string_view text) { write_error(text); }

void error_json_line(std::string_view json) { write_error(std::string(json) + '\n'); }

int finish(int exit_code) {
  int out_error = 0;
  {
    const std::lock_guard lock(streams_mutex);
    standard_output.flush();
    out_error = standard_output.error();
  }
  if (out_error != 0 && out_error != EPIPE) {
    print_error("mirrowpine-manifest: error: cannot write to standard output: {}",
                std::error_code(out_error, std::generic_category()).message());
  }
  const std::lock_guard lock(streams_mutex);
  if (out_error != 0 || standard_error.error() != 0) return EXIT_OUTPUT_FAILED;
  return exit_code;
}

}  // namespace mirrowpine_manifest::tool::output

namespace mirrowpine_manifest::tool {

int report(const distribution::Error& error) {
  using distribution::ErrorKind;
  int code = EXIT_BAD_INPUT;
  switch (error.kind) {
    case ErrorKind::invalid_argument: code = EXIT_USAGE; break;
    case ErrorKind::bad_input:
    case ErrorKind::unreachable: code = EXIT_BAD_INPUT; break;
    case ErrorKind::not_found: code = EXIT_PROBLEMS; break;
    case ErrorKind::write_failed: code = EXIT_WRITE_FAILED; break;
    case ErrorKind::busy: code = EXIT_BUSY; break;
    case ErrorKind::stopped: code = EXIT_STOPPED; break;
  }
  if (run_settings().json_errors) {
    std::string options = "[";
    for (const std::string& option : error.options) {
      if (options.size() > 1) options += ',';
      options += distribution::json_string(option);
    }
    options += ']';
    JsonLine detail;
    detail.text("kind", distribution::to_string(error.kind))
        .number("exit_code", static_cast<std::uint64_t>(code))
        .text("message", error.message + flag_hint(error.options));
    if (!error.subject.empty()) detail.text("subject", error.subject);
    detail.raw("options", options);
    output::error_json_line(JsonLine().raw("error", detail.str()).str());
    return code;
  }
  output::print_error("mirrowpine-manifest: error: {}{}", error.message, flag_hint(error.options));
  return code;
}

void print_waiting(std::string_view held, std::string_view holder) {
  output::print_error("mirrowpine-manifest: {} is held by {}; waiting until it is released "
                      "(Ctrl-C stops waiting)",
                      held, holder);
}

int report(const distribution::Error& error, bool wait) {
  if (wait || error.kind != distribution::ErrorKind::busy) return report(error);
  distribution::Error hinted = error;
  hinted.message += "; --wait waits for it";
  return report(hinted);
}

}  // namespace mirrowpine_manifest::tool
