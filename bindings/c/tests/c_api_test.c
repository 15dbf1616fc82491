/* The C interface called from C, for the sanitizer builds too (the Python
 * tests cover the same calls against nginx): a sync of a local distribution
 * and its report, verify and diff, the file cache, and each refusal a
 * caller can meet, every handle freed.
 *
 *   c_api_test DIST KEY.pub WORK    DIST published from examples/dist-src, signed by KEY
 */
#define _POSIX_C_SOURCE 200809L
#include <mirrowpine_manifest/c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks are counted and the run goes on, so one run shows them all; main turns the count
   into the exit status. */
static int failures = 0;

/* The condition is evaluated once, so the call under test can stand inside it. The do/while makes
   the macro one statement, usable after an `if` without braces. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The status of a call that must fail, the error it stored checked and
 * freed.  The error is taken by its address: read only once the call has
 * run, whatever the order the call's arguments are evaluated in. */
static mwpm_status refused(mwpm_status status, mwpm_error** error) {
  CHECK(status != MWPM_OK);
  /* The status kept in the error must match the one returned. The NULL test is repeated in each
     check because a failed CHECK does not stop the function. */
  CHECK(*error != NULL && mwpm_error_status(*error) == status);
  CHECK(*error != NULL && strlen(mwpm_error_message(*error)) > 0);
  mwpm_error_free(*error);
  *error = NULL;
  /* Handed back so the caller can compare it with the exact refusal it expects. */
  return status;
}

static uint64_t count_of(const mwpm_report* report, const char* name) {
  /* Starts at 0, so a failed read gives a known value besides counting as a failure. */
  uint64_t value = 0;
  CHECK(mwpm_report_count(report, name, &value) == MWPM_OK);
  return value;
}

static void progress_seen(void* user_data, const mwpm_progress* progress) {
  *(uint64_t*)user_data = progress->bytes_done;
}

/* Covers a sync and its report, then a verify of the mirror made, a diff, and a sync cancelled
   before it starts. The order matters: the verify reads what the first sync wrote. */
static void check_sync_and_reports(const char* dist, const char* key, const char* work) {
  char mirror[4096];
  snprintf(mirror, sizeof mirror, "%s/mirror", work);
  mwpm_options* options = mwpm_options_new();
  mwpm_error* error = NULL;
  CHECK(mwpm_options_add_key_file(options, key, &error) == MWPM_OK);
  CHECK(mwpm_options_set(options, MWPM_RETRIES, 1, &error) == MWPM_OK);
  /* The callback writes here, so the variable must live as long as the options are used, which
     includes the cancelled sync at the end. */
  uint64_t bytes_seen = 0;
  mwpm_options_on_progress(options, progress_seen, &bytes_seen);
  mwpm_report* report = NULL;
  CHECK(mwpm_sync(dist, mirror, options, NULL, &report, &error) == MWPM_OK);
  /* These numbers belong to the example distribution; changing its sources means changing them
     here too. */
  CHECK(count_of(report, "files") == 7 && count_of(report, "objects_fetched") == 6);
  /* The callback keeps the latest value, not a sum, so the last progress heard has to equal the
     report's total. */
  CHECK(bytes_seen == count_of(report, "object_bytes"));
  /* 99 cannot be mistaken for the expected 0, so the check proves that the call wrote the value.
     The -1 for seconds serves the same end. */
  size_t warnings = 99;
  CHECK(mwpm_report_text_count(report, "warnings", &warnings) == MWPM_OK && warnings == 0);
  double seconds = -1;
  CHECK(mwpm_report_real(report, "seconds", &seconds) == MWPM_OK && seconds >= 0);
  /* A field of another type and a missing field give different statuses, and both can be asked
     with no place for the value. */
  CHECK(mwpm_report_count(report, "seconds", NULL) == MWPM_INVALID_ARGUMENT);
  CHECK(mwpm_report_count(report, "no_such_field", NULL) == MWPM_NOT_FOUND);
  CHECK(strcmp(mwpm_report_field_name(report, 0), "files") == 0);
  /* The count is one past the last index, so this is the first index that must give NULL. */
  CHECK(mwpm_report_field_name(report, mwpm_report_field_count(report)) == NULL);
  mwpm_report_free(report);

  /* Passes no options, so the verify runs on the defaults. It also overwrites `report`, which
     still holds the freed pointer. */
  CHECK(mwpm_verify(mirror, NULL, NULL, &report, &error) == MWPM_OK);
  CHECK(count_of(report, "problems") == 0 && count_of(report, "files") == 7);
  CHECK(strstr(mwpm_report_text(report, "manifest", 0), "manifest.json") != NULL);
  mwpm_report_free(report);

  CHECK(mwpm_diff("", dist, NULL, NULL, &report, &error) == MWPM_OK);
  /* The halves start at 1 and 0, the reverse of what is expected, so both must really be written
     to give 0 and 180. */
  uint64_t high = 1;
  uint64_t low = 0;
  CHECK(mwpm_report_count128(report, "object_bytes", &high, &low) == MWPM_OK);
  CHECK(high == 0 && low == 180 && count_of(report, "added") == 7);
  mwpm_report_free(report);

  /* A cancel requested before the call stops it, and the mirror stays. */
  mwpm_cancel* cancel = mwpm_cancel_new();
  /* Requested before the sync starts, so the result does not depend on timing. */
  mwpm_cancel_request(cancel);
  CHECK(mwpm_cancel_requested(cancel) == 1);
  /* On refusal the report is not written and still holds a pointer already freed, so it must not
     be freed after this. */
  CHECK(refused(mwpm_sync(dist, mirror, options, cancel, &report, &error), &error) ==
        MWPM_STOPPED);
  mwpm_cancel_free(cancel);
  mwpm_options_free(options);
}

/* Takes the key as bytes, to cover the private key folder and its life beyond the options. */
static void check_file_cache(const char* dist, const char* key, const char* work) {
  char cache_dir[4096];
  snprintf(cache_dir, sizeof cache_dir, "%s/cache", work);
  FILE* file = fopen(key, "rb");
  char pem[4096];
  /* If the key file cannot be opened the size is 0, which mwpm_options_add_key_bytes refuses
     without reading the buffer, so the failure shows in the check below. */
  size_t size = file != NULL ? fread(pem, 1, sizeof pem, file) : 0;
  if (file != NULL) fclose(file);
  mwpm_options* options = mwpm_options_new();
  mwpm_error* error = NULL;
  CHECK(mwpm_options_add_key_bytes(options, pem, size, &error) == MWPM_OK);
  mwpm_file_cache* cache = NULL;
  CHECK(mwpm_file_cache_open(dist, cache_dir, options, &cache, &error) == MWPM_OK);
  /* Freed before the cache is used: the key file must survive through the cache's own share of the
     folder, or the later refresh would have no key to read. */
  mwpm_options_free(options); /* the cache keeps the key it was given */
  char* path = NULL;
  uint64_t copy_size = 0;
  /* -1 is neither answer the call can give, so the check for 1 shows that it was written. */
  int fetched = -1;
  CHECK(mwpm_file_cache_get(cache, "vyl/portal", 0x01000827, NULL, NULL, &path, &copy_size,
                            &fetched, &error) == MWPM_OK);
  CHECK(path != NULL && copy_size == 33 && fetched == 1);
  mwpm_string_free(path);
  CHECK(mwpm_file_cache_refresh(cache, NULL, &error) == MWPM_OK);
  /* Asks for the same file again after a refresh, leaving out path and size; it must now come
     without a fetch. */
  CHECK(mwpm_file_cache_get(cache, "vyl/portal", 0x01000827, NULL, NULL, NULL, NULL, &fetched,
                            &error) == MWPM_OK);
  CHECK(fetched == 0);
  /* `path` still points at the text freed above. A failed call does not write it, so it must not
     be freed again. */
  CHECK(refused(mwpm_file_cache_get(cache, "vyl/portal", 0x0100082F, NULL, NULL, &path, NULL,
                                    NULL, &error),
                &error) == MWPM_NOT_FOUND);
  mwpm_file_cache_free(cache);
}

/* Each call here must fail in its own way, some in the C layer and some in the library, and store
   an error that refused checks and frees. */
static void check_refusals(const char* dist, const char* work) {
  mwpm_error* error = NULL;
  mwpm_report* report = NULL;
  mwpm_options* options = mwpm_options_new();
  CHECK(refused(mwpm_sync(NULL, work, NULL, NULL, &report, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  /* The text is not NULL, so it gets past the C layer's check, and the refusal comes from the
     library through its error kind. */
  CHECK(refused(mwpm_sync("ftp://127.0.0.1/x/", work, NULL, NULL, &report, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  /* One below the lowest accepted value of 0. */
  CHECK(refused(mwpm_options_set(options, MWPM_RETRIES, -1, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  CHECK(refused(mwpm_options_set(options, (mwpm_setting)999, 1, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  /* Nine bytes pass the size check, so a folder and a file are made before the key itself is
     refused. The call below, with NULL, is refused before that. */
  CHECK(refused(mwpm_options_add_key_bytes(options, "not a key", 9, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  CHECK(refused(mwpm_options_add_key_bytes(options, NULL, 0, &error), &error) ==
        MWPM_INVALID_ARGUMENT);
  CHECK(refused(mwpm_file_cache_get(NULL, "vyl/portal", 1, NULL, NULL, NULL, NULL, NULL, &error),
                &error) == MWPM_INVALID_ARGUMENT);
  CHECK(refused(mwpm_verify("/nonexistent/place", NULL, NULL, &report, &error), &error) ==
        MWPM_BAD_INPUT);
  /* Without an error pointer the status alone comes back. */
  CHECK(mwpm_diff(dist, NULL, NULL, NULL, &report, NULL) == MWPM_INVALID_ARGUMENT);
  CHECK(strcmp(mwpm_status_name(MWPM_BUSY), "busy") == 0);
  /* 77 stands for a status this library does not know, for which the name must still be a readable
     text. */
  CHECK(strcmp(mwpm_status_name((mwpm_status)77), "unknown") == 0);
  mwpm_options_free(options);
  /* Freeing NULL must do nothing for each kind of handle, so callers can clean up without checks. */
  mwpm_options_free(NULL);
  mwpm_report_free(NULL);
  mwpm_error_free(NULL);
  mwpm_cancel_free(NULL);
  mwpm_file_cache_free(NULL);
}

int main(int argc, char** argv) {
  /* Three arguments besides the program's name. Wrong usage exits with 2, to tell it apart from
     failed checks, which exit with 1. */
  if (argc != 4) {
    fprintf(stderr, "usage: c_api_test DIST KEY.pub WORK\n");
    return 2;
  }
  /* The first two tests write to separate folders under WORK, "mirror" and "cache", so neither
     depends on files the other left. */
  check_sync_and_reports(argv[1], argv[2], argv[3]);
  check_file_cache(argv[1], argv[2], argv[3]);
  check_refusals(argv[1], argv[3]);
  if (failures == 0) printf("c_api_test: all checks passed (%s)\n", mwpm_version());
  return failures == 0 ? 0 : 1;
}
