// The C interface's handles behind its opaque types, and the one guard every
// entry point runs its body in, so that no C++ exception ever reaches C.
#pragma once

#include <mirrowpine_manifest/c.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mirrowpine_manifest/distribution/byte_count.hpp>
#include <mirrowpine_manifest/distribution/error.hpp>
#include <new>
#include <stop_token>
#include <string>
#include <vector>

namespace mirrowpine_manifest::c_api::detail {

namespace md = mirrowpine_manifest::distribution;

// A private folder (mode 0700) holding keys given as bytes, as the library
// reads keys from files; removed with the last handle that uses its keys.
class KeyFolder {
 public:
  static md::Result<std::shared_ptr<KeyFolder>> make();
  ~KeyFolder();
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;

  // Writes `bytes` as a new key file of the folder and checks that it holds
  // a public key; the file's path.
  md::Result<std::filesystem::path> add(std::string_view bytes);

 private:
  explicit KeyFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int files_ = 0;
};

}  // namespace mirrowpine_manifest::c_api::detail

struct mwpm_error {
  mwpm_status status = MWPM_INTERNAL;
  std::string message;
  std::string subject;
};

struct mwpm_cancel {
  std::stop_source source;
};

struct mwpm_options {
  std::map<mwpm_setting, std::int64_t> settings;
  std::vector<std::filesystem::path> keys;
  // Keeps the key files made from bytes while these options use them.
  std::shared_ptr<mirrowpine_manifest::c_api::detail::KeyFolder> key_folder;
  mwpm_progress_fn progress = nullptr;
  void* progress_data = nullptr;
  mwpm_event_fn event = nullptr;
  void* event_data = nullptr;
  mwpm_finding_fn finding = nullptr;
  void* finding_data = nullptr;
};

struct mwpm_report {
  struct Field {
    std::string name;
    mwpm_field_type type = MWPM_FIELD_COUNT;
    mirrowpine_manifest::distribution::ByteCount count = 0;
    double real = 0;
    std::vector<std::string> texts;
  };
  std::vector<Field> fields;

  void add_count(std::string name, mirrowpine_manifest::distribution::ByteCount value) {
    fields.push_back({std::move(name), MWPM_FIELD_COUNT, value, 0, {}});
  }
  void add_real(std::string name, double value) {
    fields.push_back({std::move(name), MWPM_FIELD_REAL, 0, value, {}});
  }
  void add_texts(std::string name, std::vector<std::string> texts) {
    fields.push_back({std::move(name), MWPM_FIELD_TEXT, 0, 0, std::move(texts)});
  }
};

namespace mirrowpine_manifest::c_api::detail {

// Stores a new error in `*out` (when `out` is not null); returns its status.
mwpm_status fail(mwpm_error** out, mwpm_status status, std::string message,
                 std::string subject = {});
// The C form of a library error.
mwpm_status fail(mwpm_error** out, const md::Error& error);

mwpm_status out_of_memory(mwpm_error** out);
mwpm_status internal_fault(mwpm_error** out, const char* what);

// Runs `body` (returning mwpm_status), turning any exception into an error:
// running out of memory, or a fault of the library.
template <class Body>
mwpm_status guarded(mwpm_error** error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return out_of_memory(error);
  } catch (const std::exception& failure) {
    return internal_fault(error, failure.what());
  } catch (...) {
    return internal_fault(error, "an unknown exception");
  }
}

// A required text argument: refuses NULL, naming the argument.
mwpm_status require_text(mwpm_error** error, const char* text, const char* argument);

// The stop token of a cancel handle, or none.
inline std::stop_token token_of(mwpm_cancel* cancel) {
  return cancel != nullptr ? cancel->source.get_token() : std::stop_token{};
}

}  // namespace mirrowpine_manifest::c_api::detail
