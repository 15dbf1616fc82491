// Key files through POSIX calls: O_EXCL creation, fsync, size-capped reads.
#include "trust/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace mirrowpine_manifest::sign {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::unexpected<std::string> io_failure(const std::filesystem::path& path, std::string_view doing,
                                        int error) {
  return std::unexpected(path.string() + ": " + std::string(doing) + ": " +
                         std::error_code(error, std::generic_category()).message());
}

std::expected<UniqueFd, std::string> create_exclusive(const std::filesystem::path& path,
                                                      mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return io_failure(path, "cannot create", errno);
  return fd;
}

std::expected<void, std::string> write_synced(UniqueFd fd, const std::filesystem::path& path,
                                              std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return io_failure(path, "cannot write", errno);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return io_failure(path, "cannot sync", errno);
  if (fd.close() != 0) return io_failure(path, "cannot close", errno);
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return io_failure(folder, "cannot sync", errno);
  return {};
}

struct KeyFileText {
  std::string text;
  mode_t mode = 0;
};

// The text of a regular file of at most MAX_KEY_PEM_BYTES that holds at most
// one PEM block: OpenSSL would read the first of several and ignore the
// rest, so a file of several keys would trust or sign with one silently.
std::expected<KeyFileText, std::string> read_key_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return io_failure(path, "cannot open", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_failure(path, "cannot stat", errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(path.string() + ": not a regular file");
  std::string text(MAX_KEY_PEM_BYTES + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io_failure(path, "cannot read", errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > MAX_KEY_PEM_BYTES)
    return std::unexpected(path.string() + ": larger than " +
                           std::to_string(MAX_KEY_PEM_BYTES) + " bytes, not a key file");
  text.resize(filled);
  constexpr std::string_view BLOCK_START = "-----BEGIN ";
  const std::size_t first = text.find(BLOCK_START);
  if (first != std::string::npos && text.find(BLOCK_START, first + 1) != std::string::npos)
    return std::unexpected(path.string() +
                           ": holds more than one key; give one key per file");
  return KeyFileText{std::move(text), info.st_mode};
}

}  // namespace

std::filesystem::path public_key_path(const std::filesystem::path& key) {
  std::filesystem::path path = key;
  path += ".pub";
  return path;
}

std::expected<void, std::string> write_key_pair(const std::filesystem::path& key,
                                                const KeyPairPem& pair) {
  const std::filesystem::path public_path = public_key_path(key);
  // Both names are claimed, empty, before either receives a key, so a
  // refusal leaves no half-written pair and never touches an existing file.
  auto private_fd = create_exclusive(key, 0600);
  if (!private_fd) return std::unexpected(private_fd.error());
  auto public_fd = create_exclusive(public_path, 0644);
  if (!public_fd) {
    ::unlink(key.c_str());
    return std::unexpected(public_fd.error());
  }
  // A pair that could not be written whole is removed: a half-written key
  // would block the next attempt and could pass for a key.
  auto written = write_synced(std::move(*private_fd), key, pair.private_pem);
  if (written) written = write_synced(std::move(*public_fd), public_path, pair.public_pem);
  if (!written) {
    ::unlink(key.c_str());
    ::unlink(public_path.c_str());
    return written;
  }
  return sync_folder(key);
}

std::expected<std::string, std::string> create_key_files(const std::filesystem::path& key) {
  auto pair = generate_key_pair();
  if (!pair) return std::unexpected(pair.error());
  auto private_key = PrivateKey::from_pem(pair->private_pem);
  if (!private_key) return std::unexpected(private_key.error());
  if (auto written = write_key_pair(key, *pair); !written) return std::unexpected(written.error());
  return private_key->key_id();
}

std::expected<PrivateKey, std::string> load_private_key(const std::filesystem::path& path) {
  auto file = read_key_file(path);
  if (!file) return std::unexpected(file.error());
  // What the file holds is told first: a public key given here is named as
  // such, whatever its mode.
  auto key = PrivateKey::from_pem(file->text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  if ((file->mode & 077) != 0)
    return std::unexpected(path.string() +
                           ": private key file is accessible by group or others; "
                           "restrict it with chmod 600");
  return key;
}

std::expected<PublicKey, std::string> load_public_key(const std::filesystem::path& path) {
  auto file = read_key_file(path);
  if (!file) return std::unexpected(file.error());
  auto key = PublicKey::from_pem(file->text);
  if (!key) return std::unexpected(path.string() + ": " + key.error());
  return key;
}

}  // namespace mirrowpine_manifest::sign
