// An owned file descriptor, and the wording of errno values in messages.
#pragma once

#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace mirrowpine_manifest::tool {

// Owns a file descriptor (or -1) and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, returning what close(2) returns (0 when already closed).
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

inline std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace mirrowpine_manifest::tool
