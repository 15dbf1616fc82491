/* A launcher in C over the library's C interface: keeps a local mirror of a
 * distribution up to date with a progress line and Ctrl-C as its cancel
 * button, or fetches one file on demand into a cache.
 *
 *   c_launcher sync ORIGIN DEST [TRUSTED_KEY.pub]
 *   c_launcher get ORIGIN CACHE_DIR NAMESPACE FILE_ID [TRUSTED_KEY.pub]
 *
 * ORIGIN is an http(s):// base URL or a distribution folder.  sync prints the
 * report's counts; get prints the path of the file's verified copy.
 */
#define _POSIX_C_SOURCE 200809L
#include <mirrowpine_manifest/c.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void show_progress(void* user_data, const mwpm_progress* progress) {
  (void)user_data;
  unsigned long long total = progress->bytes_total > 0 ? progress->bytes_total : 1;
  fprintf(stderr, "\rupdating: %3llu%% (%llu of %llu files)",
          (unsigned long long)(100 * progress->bytes_done / total),
          (unsigned long long)progress->objects_done, (unsigned long long)progress->objects_total);
}

static void show_event(void* user_data, mwpm_event event, const char* text) {
  (void)user_data;
  /* Text may quote what a server sent: this example prints printable ASCII only. */
  if (event != MWPM_EVENT_RETRY && event != MWPM_EVENT_NOTICE) return;
  fputs(event == MWPM_EVENT_RETRY ? "\nretrying: " : "\n", stderr);
  for (const char* c = text; *c != '\0'; ++c) fputc(*c >= 0x20 && *c < 0x7f ? *c : '?', stderr);
  fputc('\n', stderr);
}

/* Waits for SIGINT, blocked in every thread, and requests the cancel. */
static void* cancel_on_sigint(void* cancel) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  int signal_number = 0;
  if (sigwait(&signals, &signal_number) == 0) mwpm_cancel_request(cancel);
  return NULL;
}

static int fail(const char* doing, mwpm_error* error) {
  fprintf(stderr, "\n%s failed (%s): %s\n", doing, mwpm_status_name(mwpm_error_status(error)),
          mwpm_error_message(error));
  int stopped = mwpm_error_status(error) == MWPM_STOPPED;
  mwpm_error_free(error);
  return stopped ? 130 : 1;
}

static int run_sync(const char* origin, const char* dest, mwpm_options* options) {
  mwpm_cancel* cancel = mwpm_cancel_new();
  if (cancel == NULL) return 1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, NULL); /* before the library starts its threads */
  pthread_t canceller;
  pthread_create(&canceller, NULL, cancel_on_sigint, cancel);

  mwpm_options_on_progress(options, show_progress, NULL);
  mwpm_options_on_event(options, show_event, NULL);
  mwpm_report* report = NULL;
  mwpm_error* error = NULL;
  int status = 0;
  if (mwpm_sync(origin, dest, options, cancel, &report, &error) != MWPM_OK) {
    status = fail("sync", error);
  } else {
    fputc('\n', stderr);
    for (size_t i = 0; i < mwpm_report_field_count(report); ++i) {
      const char* name = mwpm_report_field_name(report, i);
      uint64_t value = 0;
      if (mwpm_report_count(report, name, &value) == MWPM_OK)
        printf("%s: %llu\n", name, (unsigned long long)value);
    }
    mwpm_report_free(report);
  }
  pthread_kill(canceller, SIGINT); /* ends the waiting thread */
  pthread_join(canceller, NULL);
  mwpm_cancel_free(cancel);
  return status;
}

static int run_get(const char* origin, const char* cache_dir, const char* namespace_,
                   const char* file_id_text, mwpm_options* options) {
  char* end = NULL;
  unsigned long file_id = strtoul(file_id_text, &end, 16);
  if (strncmp(file_id_text, "0x", 2) != 0 || *end != '\0' || file_id > 0xffffffffUL) {
    fprintf(stderr, "c_launcher: not a file id (0x and hex digits): %s\n", file_id_text);
    return 2;
  }
  mwpm_file_cache* cache = NULL;
  mwpm_error* error = NULL;
  if (mwpm_file_cache_open(origin, cache_dir, options, &cache, &error) != MWPM_OK)
    return fail("opening the cache", error);
  char* path = NULL;
  int status = 0;
  if (mwpm_file_cache_get(cache, namespace_, (uint32_t)file_id, NULL, NULL, &path, NULL, NULL,
                          &error) != MWPM_OK) {
    status = fail("get", error);
  } else {
    printf("%s\n", path);
    mwpm_string_free(path);
  }
  mwpm_file_cache_free(cache);
  return status;
}

int main(int argc, char** argv) {
  int is_sync = argc >= 4 && argc <= 5 && strcmp(argv[1], "sync") == 0;
  int is_get = argc >= 6 && argc <= 7 && strcmp(argv[1], "get") == 0;
  if (!is_sync && !is_get) {
    fprintf(stderr,
            "usage: c_launcher sync ORIGIN DEST [TRUSTED_KEY.pub]\n"
            "       c_launcher get ORIGIN CACHE_DIR NAMESPACE FILE_ID [TRUSTED_KEY.pub]\n");
    return 2;
  }
  mwpm_options* options = mwpm_options_new();
  if (options == NULL) return 1;
  const char* key = is_sync ? (argc == 5 ? argv[4] : NULL) : (argc == 7 ? argv[6] : NULL);
  mwpm_error* error = NULL;
  if (key != NULL && mwpm_options_add_key_file(options, key, &error) != MWPM_OK) {
    mwpm_options_free(options);
    return fail("adding the key", error);
  }
  int status = is_sync ? run_sync(argv[2], argv[3], options)
                       : run_get(argv[2], argv[3], argv[4], argv[5], options);
  mwpm_options_free(options);
  return status;
}
