// Errors and statuses of the C interface: the library's error kinds mapped
// to statuses, error handles made and read.
#include <cstdlib>
#include <cstring>
#include <mirrowpine_manifest/version.hpp>

#include "handles.hpp"

namespace mirrowpine_manifest::c_api::detail {

namespace {

// Handed out when not even an error can be allocated; never freed.
mwpm_error* const no_memory_error = [] {
  // Static storage keeps this error valid for the whole run, so handing it out needs no allocation
  // and it can be given to several callers at once.
  static mwpm_error error{MWPM_OUT_OF_MEMORY, "out of memory", ""};
  return &error;
}();

mwpm_status status_of(md::ErrorKind kind) {
  // The switch has no default, so a compiler can warn when a new error kind is left out; until it
  // is mapped, such a kind comes out as MWPM_INTERNAL.
  switch (kind) {
    case md::ErrorKind::invalid_argument: return MWPM_INVALID_ARGUMENT;
    case md::ErrorKind::bad_input: return MWPM_BAD_INPUT;
    case md::ErrorKind::not_found: return MWPM_NOT_FOUND;
    case md::ErrorKind::write_failed: return MWPM_WRITE_FAILED;
    case md::ErrorKind::busy: return MWPM_BUSY;
    case md::ErrorKind::stopped: return MWPM_STOPPED;
    case md::ErrorKind::unreachable: return MWPM_UNREACHABLE;
  }
  return MWPM_INTERNAL;
}

}  // namespace

// Runs when memory has already run out, so it allocates nothing: it only points the caller at the
// shared error.
mwpm_status out_of_memory(mwpm_error** out) {
  if (out != nullptr) *out = no_memory_error;
  return MWPM_OUT_OF_MEMORY;
}

mwpm_status fail(mwpm_error** out, mwpm_status status, std::string message, std::string subject) {
  // With nowhere to store an error, the message and subject are dropped and the status alone tells
  // the caller what happened.
  if (out == nullptr) return status;
  try {
    *out = new mwpm_error{status, std::move(message), std::move(subject)};
  } catch (const std::bad_alloc&) {
    *out = no_memory_error;
  }
  return status;
}

mwpm_status fail(mwpm_error** out, const md::Error& error) {
  return fail(out, status_of(error.kind), error.message, error.subject);
}

mwpm_status internal_fault(mwpm_error** out, const char* what) {
  return fail(out, MWPM_INTERNAL, std::string("internal fault: ") + what);
}

// Callers use the result as a condition, `if (status) return status`, which relies on MWPM_OK
// being zero.
mwpm_status require_text(mwpm_error** error, const char* text, const char* argument) {
  if (text != nullptr) return MWPM_OK;
  return fail(error, MWPM_INVALID_ARGUMENT, std::string(argument) + " is NULL");
}

}  // namespace mirrowpine_manifest::c_api::detail

extern "C" {

const char* mwpm_version(void) { return MIRROWPINE_MANIFEST_VERSION_STRING; }

// The names are string literals, so callers must not free them. A number outside the enumeration,
// such as 77, reaches the last return.
const char* mwpm_status_name(mwpm_status status) {
  switch (status) {
    case MWPM_OK: return "ok";
    case MWPM_INVALID_ARGUMENT: return "invalid_argument";
    case MWPM_BAD_INPUT: return "bad_input";
    case MWPM_NOT_FOUND: return "not_found";
    case MWPM_WRITE_FAILED: return "write_failed";
    case MWPM_BUSY: return "busy";
    case MWPM_STOPPED: return "stopped";
    case MWPM_OUT_OF_MEMORY: return "out_of_memory";
    case MWPM_INTERNAL: return "internal";
    case MWPM_UNREACHABLE: return "unreachable";
    case MWPM_STATUS_RANGE_: break;
  }
  return "unknown";
}

mwpm_status mwpm_error_status(const mwpm_error* error) {
  return error != nullptr ? error->status : MWPM_OK;
}

// The text belongs to the error and lasts until mwpm_error_free; a NULL error reads as an empty
// message.
const char* mwpm_error_message(const mwpm_error* error) {
  return error != nullptr ? error->message.c_str() : "";
}

const char* mwpm_error_subject(const mwpm_error* error) {
  return error != nullptr ? error->subject.c_str() : "";
}

void mwpm_error_free(mwpm_error* error) {
  // The shared out-of-memory error was not made with new, so deleting it would be undefined
  // behaviour. Skipping it here lets callers free errors without telling the two kinds apart.
  if (error != mirrowpine_manifest::c_api::detail::no_memory_error) delete error;
}

// Must stay std::free, since c_string in file_cache.cpp allocates with std::malloc.
void mwpm_string_free(char* text) { std::free(text); }

}  // extern "C"
