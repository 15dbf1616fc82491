// Byte sinks over std::ostream, POSIX file descriptors and C streams.
#include "mirrowpine_manifest/catalog_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace mirrowpine_manifest {
namespace {

std::unexpected<std::error_code> errno_error(int code) {
  return std::unexpected(std::error_code(code, std::system_category()));
}

}  // namespace

// A stream with exceptions enabled throws from write(); that is caught here so
// the failure still comes back as a value.
std::expected<void, std::error_code> OstreamSink::write(std::span<const std::uint8_t> bytes) {
  try {
    out_->write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
  } catch (...) {
    return std::unexpected(std::make_error_code(std::io_errc::stream));
  }
  if (!*out_) return std::unexpected(std::make_error_code(std::io_errc::stream));
  return {};
}

std::expected<void, std::error_code> FdSink::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A regular write never reports 0 for a non-empty buffer; treat it as an
    // I/O error rather than retry forever.
    if (written == 0) return errno_error(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> FileSink::write(std::span<const std::uint8_t> bytes) {
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  if (written != bytes.size()) return errno_error(errno != 0 ? errno : EIO);
  return {};
}

}  // namespace mirrowpine_manifest
