"""The C interface's shared library, loaded with ctypes, and its declarations.

The library is libmirrowpine_manifest_c.so.0.1, found as the dynamic loader
finds libraries (LD_LIBRARY_PATH, the loader's cache, ...) unless the
environment variable MIRROWPINE_MANIFEST_LIBRARY gives its path.
"""
from __future__ import annotations

import ctypes
import os

SONAME = "libmirrowpine_manifest_c.so.0.1"

STATUS_NAMES = {
    1: "invalid_argument",
    2: "bad_input",
    3: "not_found",
    4: "write_failed",
    5: "busy",
    6: "stopped",
    7: "out_of_memory",
    8: "internal",
    9: "unreachable",
}

# Settings (mwpm_setting).
RETRIES, TIMEOUT_SECONDS, JOBS, KEEP = 1, 2, 3, 4
ALLOW_ROLLBACK, RESET_TRUST_STATE, VERIFY_HELD, WAIT, DOCUMENTS_ONLY = 5, 6, 7, 8, 9
MANIFEST_MAX_AGE_SECONDS, LEASE_SECONDS = 10, 11

# Events (mwpm_event).
EVENT_NAMES = {1: "retry", 2: "notice", 3: "repairing", 4: "waiting", 5: "fetching", 6: "uploading"}

# Report field types (mwpm_field_type).
FIELD_COUNT, FIELD_REAL, FIELD_TEXT = 1, 2, 3


class Progress(ctypes.Structure):
    _fields_ = [
        ("bytes_done", ctypes.c_uint64),
        ("bytes_total", ctypes.c_uint64),
        ("objects_done", ctypes.c_uint64),
        ("objects_total", ctypes.c_uint64),
    ]


class Finding(ctypes.Structure):
    _fields_ = [
        ("is_note", ctypes.c_int),
        ("kind", ctypes.c_char_p),
        ("path", ctypes.c_char_p),
        ("url", ctypes.c_char_p),
        ("key", ctypes.c_char_p),
        ("message", ctypes.c_char_p),
    ]


PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Progress))
EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
FINDING_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Finding))

_p = ctypes.c_void_p
_pp = ctypes.POINTER(ctypes.c_void_p)
_status = ctypes.c_int
_u64p = ctypes.POINTER(ctypes.c_uint64)

# name: (result type, argument types)
_DECLARATIONS = {
    "mwpm_version": (ctypes.c_char_p, []),
    "mwpm_error_status": (_status, [_p]),
    "mwpm_error_message": (ctypes.c_char_p, [_p]),
    "mwpm_error_subject": (ctypes.c_char_p, [_p]),
    "mwpm_error_free": (None, [_p]),
    "mwpm_string_free": (None, [_p]),
    "mwpm_cancel_new": (_p, []),
    "mwpm_cancel_request": (None, [_p]),
    "mwpm_cancel_requested": (ctypes.c_int, [_p]),
    "mwpm_cancel_free": (None, [_p]),
    "mwpm_options_new": (_p, []),
    "mwpm_options_free": (None, [_p]),
    "mwpm_options_set": (_status, [_p, ctypes.c_int, ctypes.c_int64, _pp]),
    "mwpm_options_add_key_file": (_status, [_p, ctypes.c_char_p, _pp]),
    "mwpm_options_add_key_bytes": (_status, [_p, ctypes.c_char_p, ctypes.c_size_t, _pp]),
    "mwpm_options_on_progress": (None, [_p, PROGRESS_FN, _p]),
    "mwpm_options_on_event": (None, [_p, EVENT_FN, _p]),
    "mwpm_options_on_finding": (None, [_p, FINDING_FN, _p]),
    "mwpm_report_field_count": (ctypes.c_size_t, [_p]),
    "mwpm_report_field_name": (ctypes.c_char_p, [_p, ctypes.c_size_t]),
    "mwpm_report_field_type": (ctypes.c_int, [_p, ctypes.c_size_t]),
    "mwpm_report_count128": (_status, [_p, ctypes.c_char_p, _u64p, _u64p]),
    "mwpm_report_real": (_status, [_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]),
    "mwpm_report_text_count": (_status, [_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]),
    "mwpm_report_text": (ctypes.c_char_p, [_p, ctypes.c_char_p, ctypes.c_size_t]),
    "mwpm_report_free": (None, [_p]),
    "mwpm_sync": (_status, [ctypes.c_char_p, ctypes.c_char_p, _p, _p, _pp, _pp]),
    "mwpm_verify": (_status, [ctypes.c_char_p, _p, _p, _pp, _pp]),
    "mwpm_diff": (_status, [ctypes.c_char_p, ctypes.c_char_p, _p, _p, _pp, _pp]),
    "mwpm_file_cache_open": (_status, [ctypes.c_char_p, ctypes.c_char_p, _p, _pp, _pp]),
    "mwpm_file_cache_refresh": (_status, [_p, _p, _pp]),
    "mwpm_file_cache_get": (
        _status,
        [_p, ctypes.c_char_p, ctypes.c_uint32, _p, _p, _pp, _u64p,
         ctypes.POINTER(ctypes.c_int), _pp],
    ),
    "mwpm_file_cache_cached": (
        _status, [_p, ctypes.c_char_p, ctypes.c_uint32, _p, _pp, _u64p, _pp],
    ),
    "mwpm_file_cache_free": (None, [_p]),
}


def _load() -> ctypes.CDLL:
    # CDLL releases the GIL during each call, so other threads (a stop among
    # them) run while a sync does.
    library = ctypes.CDLL(os.environ.get("MIRROWPINE_MANIFEST_LIBRARY") or SONAME)
    for name, (result, arguments) in _DECLARATIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


lib = _load()
