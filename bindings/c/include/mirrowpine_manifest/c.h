/* The C interface of the distribution library: sync, verify, diff's totals
 * and single files on demand (FileCache), for C programs and for any
 * language with a C foreign-function interface.
 *
 * Conventions
 * - Every symbol starts with mwpm_ (types and functions) or MWPM_ (constants).
 * - Handles are opaque and made and freed by the library's own calls; a
 *   NULL handle is accepted by every *_free call.
 * - A fallible call returns an mwpm_status: MWPM_OK, or the kind of failure.
 *   When `error` is not NULL, a failed call stores there a new mwpm_error
 *   (free it with mwpm_error_free) carrying the kind, the file or URL
 *   concerned and a message for a person.  A successful call leaves *error
 *   untouched.
 * - Text goes in as NUL-terminated UTF-8 (paths as the file system's bytes).
 *   Text coming out is owned by the handle it came from and lives as long as
 *   it does, unless said otherwise.  Messages and findings may quote a
 *   document: escape them before they reach a terminal.
 * - Long calls take an mwpm_cancel (or NULL).  mwpm_cancel_request ends the
 *   call with MWPM_STOPPED, leaving its folder as a failure does: whole, and
 *   with what was checked kept for the next call.
 * - Callbacks set on an mwpm_options run on the calling thread and on the
 *   library's own threads, never two at once for one call, and must return
 *   quickly.  They must not call back into the library with the same handles.
 *
 * Thread safety, per call, is stated beside each declaration.  In short: the
 * free-standing operations (mwpm_sync, mwpm_verify, mwpm_diff) may run at
 * once on several threads; a handle is used by one thread at a time, except
 * an mwpm_cancel, whose mwpm_cancel_request may come from any thread.
 *
 * Compiles as C11 (and as C++).  Link with -lmirrowpine_manifest_c.
 */
#ifndef MIRROWPINE_MANIFEST_C_H
#define MIRROWPINE_MANIFEST_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface: calls are only ever added within one. */
#define MWPM_C_API_VERSION 1

/* Thread-safe.  The library's version text ("0.1.0"), static. */
const char* mwpm_version(void);

/* ---- Status and errors ---------------------------------------------------- */

typedef enum mwpm_status {
  MWPM_OK = 0,
  MWPM_INVALID_ARGUMENT = 1, /* the caller's arguments or options */
  MWPM_BAD_INPUT = 2,        /* a document, file or response that cannot be read or is refused */
  MWPM_NOT_FOUND = 3,        /* no such namespace, file or report field */
  MWPM_WRITE_FAILED = 4,     /* the local folder could not be written; it keeps its previous state */
  MWPM_BUSY = 5,             /* another process holds the folder's lock or the store's lease */
  MWPM_STOPPED = 6,          /* the mwpm_cancel was requested */
  MWPM_OUT_OF_MEMORY = 7,
  MWPM_INTERNAL = 8,         /* a fault of the library itself; the message says what */
  MWPM_UNREACHABLE = 9,      /* no origin answered at all: offline, or every origin down */
  MWPM_STATUS_RANGE_ = 0x7fffffff /* not a status: gives the type the range of int */
} mwpm_status;

typedef struct mwpm_error mwpm_error;

/* Thread-safe.  The status's name ("bad_input"), static; "unknown" for
 * another value. */
const char* mwpm_status_name(mwpm_status status);

/* Each is safe on one error from several threads; none fails. */
mwpm_status mwpm_error_status(const mwpm_error* error);
/* The message, never NULL. */
const char* mwpm_error_message(const mwpm_error* error);
/* The file, folder or URL concerned; "" when none is known. */
const char* mwpm_error_subject(const mwpm_error* error);
void mwpm_error_free(mwpm_error* error);

/* Frees text the library handed over (mwpm_file_cache_get's path). */
void mwpm_string_free(char* text);

/* ---- Cancelling ----------------------------------------------------------- */

typedef struct mwpm_cancel mwpm_cancel;

/* A new cancel handle, not requested; NULL when out of memory.  One handle
 * may be passed to several calls: a request stops them all, and stays
 * requested. */
mwpm_cancel* mwpm_cancel_new(void);
/* Thread-safe: from any thread, at any time, while the handle lives.  Not
 * safe in a signal handler: wait for the signal on a thread instead. */
void mwpm_cancel_request(mwpm_cancel* cancel);
/* Thread-safe.  1 once requested, else 0. */
int mwpm_cancel_requested(const mwpm_cancel* cancel);
/* Only once no call uses the handle any more. */
void mwpm_cancel_free(mwpm_cancel* cancel);

/* ---- Options -------------------------------------------------------------- */

typedef struct mwpm_options mwpm_options;

/* The integer settings; each call reads those that apply to it and ignores
 * the rest.  Defaults are the C++ library's. */
typedef enum mwpm_setting {
  MWPM_RETRIES = 1,           /* further attempts per transfer (5); sync, diff, file cache */
  MWPM_TIMEOUT_SECONDS = 2,   /* one attempt at one transfer (600); sync, diff, file cache */
  MWPM_JOBS = 3,              /* transfers at once (sync: 0, its defaults; verify, diff: 8) */
  MWPM_KEEP = 4,              /* sync: earlier manifests DEST keeps (3); -1 keeps them all */
  MWPM_ALLOW_ROLLBACK = 5,    /* sync: 1 accepts a signed manifest older than the last accepted */
  MWPM_RESET_TRUST_STATE = 6, /* sync: 1 forgets the keys and manifest DEST records */
  MWPM_VERIFY_HELD = 7,       /* sync: 1 hashes what DEST holds, fetching what is wrong */
  MWPM_WAIT = 8,              /* sync: 1 waits for another holder of DEST's lock */
  MWPM_DOCUMENTS_ONLY = 9,    /* verify: 1 checks the documents, no object */
  MWPM_MANIFEST_MAX_AGE_SECONDS = 10, /* sync into s3://: caches keep the manifest (60) */
  MWPM_LEASE_SECONDS = 11,    /* sync into s3://: the push's lease without renewal (300) */
  MWPM_SETTING_RANGE_ = 0x7fffffff /* not a setting: gives the type the range of int, so any
                                      value a caller passes is refused, never undefined */
} mwpm_setting;

/* What a progress callback is told: bytes and objects done and planned so
 * far; about ten times a second at most. */
typedef struct mwpm_progress {
  uint64_t bytes_done;
  uint64_t bytes_total;
  uint64_t objects_done;
  uint64_t objects_total;
} mwpm_progress;

typedef void (*mwpm_progress_fn)(void* user_data, const mwpm_progress* progress);

typedef enum mwpm_event {
  MWPM_EVENT_RETRY = 1,     /* a transfer failed and is tried again; text: the failure */
  MWPM_EVENT_NOTICE = 2,    /* a remark for a person */
  MWPM_EVENT_REPAIRING = 3, /* text: the URL of an object fetched again */
  MWPM_EVENT_WAITING = 4,   /* text: "HELD: HOLDER", a lock or lease waited for */
  MWPM_EVENT_FETCHING = 5,  /* text: an object's relative URL as its fetch is planned */
  MWPM_EVENT_UPLOADING = 6, /* text: an object's relative URL as its upload begins */
  MWPM_EVENT_RANGE_ = 0x7fffffff /* not an event: gives the type the range of int */
} mwpm_event;

typedef void (*mwpm_event_fn)(void* user_data, mwpm_event event, const char* text);

/* A problem or note verify found.  The strings live for the callback's
 * duration; `path` is set in a folder, `url` at an origin, the other "". */
typedef struct mwpm_finding {
  int is_note;          /* 0: a problem a client would trip on; 1: a note on stray files */
  const char* kind;     /* a stable word: "missing", "size_mismatch", ... */
  const char* path;
  const char* url;
  const char* key;      /* the one file concerned ("vyl/portal:0x01000827"), or "" */
  const char* message;
} mwpm_finding;

typedef void (*mwpm_finding_fn)(void* user_data, const mwpm_finding* finding);

/* A handle used by one thread at a time; a call reads it only for its own
 * duration, so one handle may serve call after call.  NULL when out of
 * memory. */
mwpm_options* mwpm_options_new(void);
void mwpm_options_free(mwpm_options* options);

/* MWPM_INVALID_ARGUMENT for an unknown setting or a value out of its range. */
mwpm_status mwpm_options_set(mwpm_options* options, mwpm_setting setting, int64_t value,
                             mwpm_error** error);

/* A trusted public key, as a file (read at each call that uses it) or as
 * the file's bytes (PEM, checked now).  Without keys, a mirror or cache
 * uses those it recorded when it last trusted some. */
mwpm_status mwpm_options_add_key_file(mwpm_options* options, const char* path,
                                      mwpm_error** error);
mwpm_status mwpm_options_add_key_bytes(mwpm_options* options, const void* bytes, size_t size,
                                       mwpm_error** error);

/* Callbacks; NULL removes one.  `user_data` is handed back to each. */
void mwpm_options_on_progress(mwpm_options* options, mwpm_progress_fn callback, void* user_data);
void mwpm_options_on_event(mwpm_options* options, mwpm_event_fn callback, void* user_data);
void mwpm_options_on_finding(mwpm_options* options, mwpm_finding_fn callback, void* user_data);

/* ---- Reports -------------------------------------------------------------- */

/* What a sync, verify or diff gives: named fields, named as the C++ report's
 * members are ("objects_fetched"). */
typedef struct mwpm_report mwpm_report;

typedef enum mwpm_field_type {
  MWPM_FIELD_COUNT = 1,  /* an unsigned integer of up to 128 bits (byte totals of a diff) */
  MWPM_FIELD_REAL = 2,   /* a double (seconds) */
  MWPM_FIELD_TEXT = 3,   /* a list of texts (warnings); a single text is a list of one */
  MWPM_FIELD_RANGE_ = 0x7fffffff /* not a type: gives the type the range of int */
} mwpm_field_type;

/* Each is safe on one report from several threads. */
size_t mwpm_report_field_count(const mwpm_report* report);
/* The index-th field's name and type; NULL and 0 past the end. */
const char* mwpm_report_field_name(const mwpm_report* report, size_t index);
mwpm_field_type mwpm_report_field_type(const mwpm_report* report, size_t index);
/* A count field's value.  MWPM_NOT_FOUND for no such field,
 * MWPM_INVALID_ARGUMENT for a field of another type, or (for _count) a
 * value beyond 64 bits, which _count128 gives whole. */
mwpm_status mwpm_report_count(const mwpm_report* report, const char* name, uint64_t* value);
mwpm_status mwpm_report_count128(const mwpm_report* report, const char* name, uint64_t* high,
                                 uint64_t* low);
mwpm_status mwpm_report_real(const mwpm_report* report, const char* name, double* value);
/* A text field's number of texts, and the index-th (NULL past the end). */
mwpm_status mwpm_report_text_count(const mwpm_report* report, const char* name, size_t* count);
const char* mwpm_report_text(const mwpm_report* report, const char* name, size_t index);
void mwpm_report_free(mwpm_report* report);

/* ---- Operations ----------------------------------------------------------- */

/* Makes DEST (a folder, or s3://BUCKET/PREFIX) a verified mirror of ORIGIN
 * (a folder, an http(s):// base URL or an s3:// location).  Fields: files,
 * objects_fetched, objects_reused, objects_repaired, catalogs_reused,
 * files_pruned, document_bytes, object_bytes, retries, objects_present,
 * catalogs_uploaded, documents_uploaded, seconds, warnings.
 * Thread-safe: calls for different DESTs may run at once.  `options` and
 * `cancel` may be NULL; `report` receives a new report on success. */
mwpm_status mwpm_sync(const char* origin, const char* dest, const mwpm_options* options,
                      mwpm_cancel* cancel, mwpm_report** report, mwpm_error** error);

/* Checks the distribution at PLACE (a folder or an http(s):// base URL).
 * Problems of the distribution go to the finding callback and are counted
 * (problems: 0 when it verifies); MWPM_OK means the check was done.  Fields:
 * manifest (text), version, catalogs, files, objects_read, problems.
 * Thread-safe: calls may run at once. */
mwpm_status mwpm_verify(const char* place, const mwpm_options* options, mwpm_cancel* cancel,
                        mwpm_report** report, mwpm_error** error);

/* What a client holding FROM ("" for nothing) fetches to reach TO: the
 * totals.  Fields: files, added, changed, removed, objects_fetched,
 * object_bytes, objects_kept, kept_bytes, catalog_bytes, manifest_bytes,
 * fetch_bytes, warnings.  Thread-safe: calls may run at once. */
mwpm_status mwpm_diff(const char* from, const char* to, const mwpm_options* options,
                      mwpm_cancel* cancel, mwpm_report** report, mwpm_error** error);

/* ---- Single files on demand ----------------------------------------------- */

typedef struct mwpm_file_cache mwpm_file_cache;

/* A cache folder (made when missing) of files of ORIGIN (a folder or an
 * http(s):// base URL), with the trusted keys, retries and timeout of
 * `options` (may be NULL), read now.  Reads nothing from the origin yet.
 * A cache handle is used by one thread at a time; processes sharing the
 * folder take turns through its lock. */
mwpm_status mwpm_file_cache_open(const char* origin, const char* cache_dir,
                                 const mwpm_options* options, mwpm_file_cache** cache,
                                 mwpm_error** error);

/* Brings the cache's manifest up to the origin's.  One thread at a time. */
mwpm_status mwpm_file_cache_refresh(mwpm_file_cache* cache, mwpm_cancel* cancel,
                                    mwpm_error** error);

/* A verified local copy of NAMESPACE's file FILE_ID, fetched when the cache
 * lacks it (refreshing first, once per handle).  `path` receives the copy's
 * path (free it with mwpm_string_free); `size` and `fetched` (1 when it was
 * fetched now) may be NULL.  The progress callback of `options` (may be
 * NULL) hears of the object's transfer.  MWPM_NOT_FOUND: no such file.
 * One thread at a time. */
mwpm_status mwpm_file_cache_get(mwpm_file_cache* cache, const char* namespace_,
                                uint32_t file_id, const mwpm_options* options,
                                mwpm_cancel* cancel, char** path, uint64_t* size, int* fetched,
                                mwpm_error** error);

/* The verified copy the cache holds of NAMESPACE's file FILE_ID, with no
 * request to any origin: of the release the cache accepted last (under
 * trusted keys, the one its state records, even once its signature has
 * expired), its object hashed before it is handed over.  `path` and `size`
 * as for mwpm_file_cache_get.  MWPM_NOT_FOUND: the cache holds no manifest,
 * or not that file's catalog or object.  For a launcher offline;
 * mwpm_file_cache_get falls back on it by itself when no origin answers
 * (MWPM_UNREACHABLE when it has nothing either).  One thread at a time. */
mwpm_status mwpm_file_cache_cached(mwpm_file_cache* cache, const char* namespace_,
                                   uint32_t file_id, mwpm_cancel* cancel, char** path,
                                   uint64_t* size, mwpm_error** error);

void mwpm_file_cache_free(mwpm_file_cache* cache);

#ifdef __cplusplus
}
#endif

#endif /* MIRROWPINE_MANIFEST_C_H */
