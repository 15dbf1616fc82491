// FileCache through the C interface: a handle owning the C++ cache and the
// key files it reads at each refresh.
#include <cstdlib>
#include <cstring>
#include <mirrowpine_manifest/distribution/file_cache.hpp>

#include "callbacks.hpp"

// What a C caller holds as an opaque pointer. It shares the key folder with the options it was
// opened with, so those options can be freed while the cache lives on.
struct mwpm_file_cache {
  mirrowpine_manifest::distribution::FileCache cache;
  // Key files made from bytes, read again at each refresh.
  std::shared_ptr<mirrowpine_manifest::c_api::detail::KeyFolder> key_folder;
};

namespace detail = mirrowpine_manifest::c_api::detail;
namespace md = mirrowpine_manifest::distribution;

namespace {

// A copy of `text` that mwpm_string_free frees.
char* c_string(const std::string& text) {
  // malloc rather than new, because mwpm_string_free releases the copy with free. The extra byte
  // is for the terminating NUL: a path of 10 characters takes 11 bytes.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // Inside an entry point, guarded catches this and returns MWPM_OUT_OF_MEMORY.
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Like require_text, gives MWPM_OK or stores an error, so the entry points can return at once
// before they touch the cache.
mwpm_status require_cache(mwpm_error** error, const mwpm_file_cache* cache) {
  if (cache != nullptr) return MWPM_OK;
  return detail::fail(error, MWPM_INVALID_ARGUMENT, "cache is NULL");
}

}  // namespace

extern "C" {

mwpm_status mwpm_file_cache_open(const char* origin, const char* cache_dir,
                                 const mwpm_options* options, mwpm_file_cache** cache,
                                 mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = detail::require_text(error, origin, "origin")) return status;
    if (mwpm_status status = detail::require_text(error, cache_dir, "cache_dir")) return status;
    // Checked before the cache is opened, so no cache is made that could not be handed back.
    if (cache == nullptr) return detail::fail(error, MWPM_INVALID_ARGUMENT, "cache is NULL");
    const mwpm_options& given = detail::options_or_defaults(options);
    // Settings the caller left out fall back to the values this structure starts with, so the
    // defaults stay in the library and are not repeated here.
    md::FileCacheOptions open;
    open.origin = origin;
    open.cache = cache_dir;
    open.trusted_keys = given.keys;
    // The narrowing loses nothing for a value that was set: mwpm_options_set takes only 0 to 1024
    // for MWPM_RETRIES.
    open.retries = static_cast<int>(detail::setting_or(given, MWPM_RETRIES, open.retries));
    open.timeout = std::chrono::seconds(
        detail::setting_or(given, MWPM_TIMEOUT_SECONDS, open.timeout.count()));
    auto opened = md::FileCache::open(open);
    // Errors return before `*cache` is written, so the caller's pointer changes only on success.
    if (!opened) return detail::fail(error, opened.error());
    *cache = new mwpm_file_cache{std::move(*opened), given.key_folder};
    return MWPM_OK;
  });
}

mwpm_status mwpm_file_cache_refresh(mwpm_file_cache* cache, mwpm_cancel* cancel,
                                    mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = require_cache(error, cache)) return status;
    // A NULL cancel handle gives an empty token, with which the refresh cannot be stopped from
    // outside.
    auto refreshed = cache->cache.refresh(detail::token_of(cancel));
    return refreshed ? MWPM_OK : detail::fail(error, refreshed.error());
  });
}

mwpm_status mwpm_file_cache_get(mwpm_file_cache* cache, const char* namespace_,
                                uint32_t file_id, const mwpm_options* options,
                                mwpm_cancel* cancel, char** path, uint64_t* size, int* fetched,
                                mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = require_cache(error, cache)) return status;
    if (mwpm_status status = detail::require_text(error, namespace_, "namespace_")) return status;
    // The observer lives on this stack frame and refers to the options without copying them, so
    // the options must not be freed or changed until the call returns.
    detail::Callbacks<md::Observer> callbacks(detail::options_or_defaults(options));
    auto copy = cache->cache.get({namespace_, file_id}, &callbacks, detail::token_of(cancel));
    if (!copy) return detail::fail(error, copy.error());
    // The copy is the one output step that can throw, so it comes first: if memory runs out,
    // neither path, size nor fetched has been written. The caller frees the path with
    // mwpm_string_free.
    if (path != nullptr) *path = c_string(copy->path.string());
    if (size != nullptr) *size = copy->size;
    if (fetched != nullptr) *fetched = copy->fetched ? 1 : 0;
    return MWPM_OK;
  });
}

mwpm_status mwpm_file_cache_cached(mwpm_file_cache* cache, const char* namespace_,
                                   uint32_t file_id, mwpm_cancel* cancel, char** path,
                                   uint64_t* size, mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = require_cache(error, cache)) return status;
    if (mwpm_status status = detail::require_text(error, namespace_, "namespace_")) return status;
    auto copy = cache->cache.cached({namespace_, file_id}, detail::token_of(cancel));
    if (!copy) return detail::fail(error, copy.error());
    // As in mwpm_file_cache_get, the path is copied before the size is written, so a failed
    // allocation leaves both outputs as they were.
    if (path != nullptr) *path = c_string(copy->path.string());
    if (size != nullptr) *size = copy->size;
    return MWPM_OK;
  });
}

// Also gives up this handle's share of the key folder; the folder is removed if no options or
// other cache still hold it. NULL is accepted.
void mwpm_file_cache_free(mwpm_file_cache* cache) { delete cache; }

}  // extern "C"
