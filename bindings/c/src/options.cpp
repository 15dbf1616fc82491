// Options and cancel handles of the C interface, and the private folder that
// keys given as bytes are written into for the library to read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "handles.hpp"
#include "trust/key_files.hpp"

namespace mirrowpine_manifest::c_api::detail {

namespace {

// The largest key taken as bytes; a public key's PEM is about 113 bytes.
constexpr std::size_t MAX_KEY_BYTES = 64 * 1024;

// The error number is a parameter so that callers can save errno before other calls change it. For
// key-0.pub in /tmp/k and EEXIST the message reads like "/tmp/k/key-0.pub: cannot create: File
// exists", with the path alone as the subject.
md::Error io_error(std::string_view doing, const std::filesystem::path& path, int code) {
  return {md::ErrorKind::write_failed, path.string(),
          path.string() + ": " + std::string(doing) + ": " +
              std::error_code(code, std::generic_category()).message(),
          {}};
}

std::filesystem::path temporary_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used: "/var/tmp" is taken, while "tmp" or an empty value gives
  // /tmp, so the folder's place never depends on the working directory.
  return tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
}

// The range each setting accepts.
bool in_range(mwpm_setting setting, std::int64_t value) {
  // These limits are what make the later conversions fit: counts go into an int, and durations
  // stop at 365 days, which is 31,536,000 seconds. A new setting needs a case here or it is
  // refused.
  switch (setting) {
    case MWPM_ALLOW_ROLLBACK:
    case MWPM_RESET_TRUST_STATE:
    case MWPM_VERIFY_HELD:
    case MWPM_WAIT:
    case MWPM_DOCUMENTS_ONLY: return value == 0 || value == 1;
    case MWPM_KEEP: return value >= -1 && value <= INT32_MAX;
    case MWPM_RETRIES:
    case MWPM_JOBS: return value >= 0 && value <= 1024;
    case MWPM_TIMEOUT_SECONDS:
    case MWPM_MANIFEST_MAX_AGE_SECONDS:
    case MWPM_LEASE_SECONDS: return value >= 0 && value <= 365LL * 24 * 3600;
    case MWPM_SETTING_RANGE_: break;
  }
  // Reached by numbers that name no setting, such as 999, which a C caller can pass by a cast.
  return false;
}

}  // namespace

md::Result<std::shared_ptr<KeyFolder>> KeyFolder::make() {
  std::string pattern = (temporary_root() / "mirrowpine-keys-XXXXXX").string();
  // mkdtemp creates the folder and writes its real name over the X characters, so `pattern` must
  // be writable and holds the final path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(io_error("cannot make a folder for keys", pattern, errno));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<KeyFolder>(new KeyFolder(pattern));
}

KeyFolder::~KeyFolder() {
  std::error_code ignored;
  // Removes the folder with the key files in it. A failure goes into the ignored code, because an
  // exception leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

md::Result<std::filesystem::path> KeyFolder::add(std::string_view bytes) {
  // The counter moves on even when adding fails, so a file left by a failed attempt never shares
  // its name with the next one: key-0.pub, then key-1.pub.
  const std::filesystem::path file = path_ / ("key-" + std::to_string(files_++) + ".pub");
  // O_EXCL makes the call fail if the name already exists, O_NOFOLLOW refuses a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("cannot create", file, errno));
  // write may take only part of the data, so the view shrinks by what was written: if 100 of 113
  // bytes go out, the next round sends 13. A call interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Saved first because close can change errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(io_error("cannot write", file, code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // close can report a write error that came late, so its failure counts as a failed write.
  if (::close(fd) != 0) return std::unexpected(io_error("cannot write", file, errno));
  // The key is read back from the closed file, so the check covers what the library will later
  // load. A file that fails it is removed.
  if (auto key = sign::load_public_key(file); !key) {
    std::filesystem::remove(file);
    return std::unexpected(md::Error{md::ErrorKind::invalid_argument, "",
                                     "the key bytes given are not a public key", {}});
  }
  return file;
}

}  // namespace mirrowpine_manifest::c_api::detail

namespace detail = mirrowpine_manifest::c_api::detail;

extern "C" {

mwpm_cancel* mwpm_cancel_new(void) { return new (std::nothrow) mwpm_cancel; }

void mwpm_cancel_request(mwpm_cancel* cancel) {
  // A request cannot be taken back: tokens taken from this handle later are already stopped, so a
  // new operation needs a new handle.
  if (cancel != nullptr) cancel->source.request_stop();
}

int mwpm_cancel_requested(const mwpm_cancel* cancel) {
  return cancel != nullptr && cancel->source.stop_requested() ? 1 : 0;
}

void mwpm_cancel_free(mwpm_cancel* cancel) { delete cancel; }

// Returns NULL when the handle cannot be allocated. New options hold no settings, keys or
// callbacks.
mwpm_options* mwpm_options_new(void) { return new (std::nothrow) mwpm_options; }

void mwpm_options_free(mwpm_options* options) { delete options; }

mwpm_status mwpm_options_set(mwpm_options* options, mwpm_setting setting, int64_t value,
                             mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (options == nullptr) return detail::fail(error, MWPM_INVALID_ARGUMENT, "options is NULL");
    // A refused value changes nothing, so an earlier value of the setting stays; an accepted one
    // replaces it.
    if (!detail::in_range(setting, value)) {
      return detail::fail(error, MWPM_INVALID_ARGUMENT,
                          "setting " + std::to_string(static_cast<int>(setting)) +
                              " does not take the value " + std::to_string(value));
    }
    options->settings[setting] = value;
    return MWPM_OK;
  });
}

mwpm_status mwpm_options_add_key_file(mwpm_options* options, const char* path,
                                      mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (options == nullptr) return detail::fail(error, MWPM_INVALID_ARGUMENT, "options is NULL");
    if (mwpm_status status = detail::require_text(error, path, "path")) return status;
    // Only the path is stored. The file is not opened here, so a missing or bad key shows up in a
    // later call that uses the options.
    options->keys.emplace_back(path);
    return MWPM_OK;
  });
}

mwpm_status mwpm_options_add_key_bytes(mwpm_options* options, const void* bytes, size_t size,
                                       mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (options == nullptr) return detail::fail(error, MWPM_INVALID_ARGUMENT, "options is NULL");
    // Refused before a folder is made, so plainly wrong input leaves nothing on disk. The largest
    // size taken is 65,536 bytes.
    if (bytes == nullptr || size == 0 || size > detail::MAX_KEY_BYTES) {
      return detail::fail(error, MWPM_INVALID_ARGUMENT,
                          "the key bytes given are not a public key");
    }
    // Made for the first key given as bytes and shared by later ones, so options without such keys
    // create no folder.
    if (!options->key_folder) {
      auto folder = detail::KeyFolder::make();
      if (!folder) return detail::fail(error, folder.error());
      options->key_folder = std::move(*folder);
    }
    // The size sets the length, so the bytes need no terminating NUL. They are written to a file,
    // so the caller may release the buffer afterwards.
    auto file = options->key_folder->add({static_cast<const char*>(bytes), size});
    if (!file) return detail::fail(error, file.error());
    options->keys.push_back(std::move(*file));
    return MWPM_OK;
  });
}

// Passing a NULL callback turns progress off again. `user_data` is handed back as it is and must
// stay valid for as long as calls use these options.
void mwpm_options_on_progress(mwpm_options* options, mwpm_progress_fn callback, void* user_data) {
  if (options == nullptr) return;
  options->progress = callback;
  options->progress_data = user_data;
}

// The text an event callback gets lives only until the callback returns, so the caller must copy
// what it wants to keep.
void mwpm_options_on_event(mwpm_options* options, mwpm_event_fn callback, void* user_data) {
  if (options == nullptr) return;
  options->event = callback;
  options->event_data = user_data;
}

void mwpm_options_on_finding(mwpm_options* options, mwpm_finding_fn callback, void* user_data) {
  if (options == nullptr) return;
  options->finding = callback;
  options->finding_data = user_data;
}

}  // extern "C"
