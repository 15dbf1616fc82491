"""The package's calls over the C interface (see __init__ for the rules)."""
from __future__ import annotations

import ctypes
import dataclasses
import os
import pathlib
import threading
from typing import Any, Callable, Iterable, Optional, Sequence, TypeVar, Union

from . import _native
from ._native import lib

KeySource = Union[str, "os.PathLike[str]", bytes]
PathText = Union[str, "os.PathLike[str]"]


class Error(Exception):
    """A failure of the library: `kind`, the file or URL concerned (`subject`,
    "" when none is known) and a `message` for a person (it may quote a
    document: escape it before it reaches a terminal)."""

    def __init__(self, kind: str, message: str, subject: str = "") -> None:
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.subject = subject

    def __repr__(self) -> str:
        return f"Error(kind={self.kind!r}, message={self.message!r}, subject={self.subject!r})"


@dataclasses.dataclass(frozen=True)
class Progress:
    """Bytes and objects done and planned so far."""

    bytes_done: int
    bytes_total: int
    objects_done: int
    objects_total: int


@dataclasses.dataclass(frozen=True)
class Finding:
    """A problem (or, with is_note, a note on stray files) verify found."""

    is_note: bool
    kind: str
    path: str
    url: str
    key: str
    message: str


@dataclasses.dataclass(frozen=True)
class SyncReport:
    files: int
    objects_fetched: int
    objects_reused: int
    objects_repaired: int
    catalogs_reused: int
    files_pruned: int
    document_bytes: int
    object_bytes: int
    retries: int
    objects_present: int
    catalogs_uploaded: int
    documents_uploaded: int
    seconds: float
    warnings: list[str]


@dataclasses.dataclass(frozen=True)
class VerifyReport:
    manifest: str
    version: int
    catalogs: int
    files: int
    objects_read: int
    problems: int


@dataclasses.dataclass(frozen=True)
class DiffReport:
    files: int
    added: int
    changed: int
    removed: int
    objects_fetched: int
    object_bytes: int
    objects_kept: int
    kept_bytes: int
    catalog_bytes: int
    manifest_bytes: int
    fetch_bytes: int
    warnings: list[str]


class Cancel:
    """Stops the calls it is given to, from any thread: each ends by raising
    Error with kind "stopped", leaving its folder whole.  Once cancelled, it
    stays cancelled."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._cancelled = False
        self._calls: set[int] = set()

    def cancel(self) -> None:
        with self._lock:
            self._cancelled = True
            for handle in self._calls:
                lib.mwpm_cancel_request(handle)

    @property
    def cancelled(self) -> bool:
        return self._cancelled

    def _attach(self, handle: int) -> None:
        with self._lock:
            self._calls.add(handle)
            if self._cancelled:
                lib.mwpm_cancel_request(handle)

    def _detach(self, handle: int) -> None:
        with self._lock:
            self._calls.discard(handle)


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def _path_text(raw: Optional[bytes]) -> str:
    return os.fsdecode(raw) if raw else ""


def _raise_for(status: int, error: ctypes.c_void_p) -> None:
    if status == 0:
        return
    try:
        message = _text(lib.mwpm_error_message(error))
        subject = _path_text(lib.mwpm_error_subject(error))
    finally:
        lib.mwpm_error_free(error)
    raise Error(_native.STATUS_NAMES.get(status, "internal"), message or "failed", subject)


class _Call:
    """One call's C handles (options and cancel) and its Python callbacks.
    An exception a callback raises stops the call and is raised after it."""

    def __init__(self, cancel: Optional[Cancel]) -> None:
        self.options = lib.mwpm_options_new()
        self.cancel = lib.mwpm_cancel_new()
        if not self.options or not self.cancel:
            self.close()
            raise MemoryError("out of memory")
        self._user_cancel = cancel
        self._callbacks: list[Any] = []  # kept alive while C may call them
        self.raised: Optional[BaseException] = None
        if cancel is not None:
            cancel._attach(self.cancel)

    def close(self) -> None:
        if self._user_cancel is not None:
            self._user_cancel._detach(self.cancel)
        lib.mwpm_options_free(self.options)
        lib.mwpm_cancel_free(self.cancel)

    def __enter__(self) -> "_Call":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def check(self, status: int, error: ctypes.c_void_p,
              report: Optional[ctypes.c_void_p] = None) -> None:
        """Raises what a callback raised, else the call's error."""
        if self.raised is not None:
            if status != 0:
                lib.mwpm_error_free(error)
            elif report is not None:
                lib.mwpm_report_free(report)
            raise self.raised
        _raise_for(status, error)

    def set(self, setting: int, value: int) -> None:
        error = ctypes.c_void_p()
        _raise_for(lib.mwpm_options_set(self.options, setting, int(value), ctypes.byref(error)),
                   error)

    def keys(self, keys: Iterable[KeySource]) -> None:
        if isinstance(keys, (str, bytes, os.PathLike)):
            raise TypeError("trusted_keys is a list of key paths or PEM bytes")
        for key in keys:
            error = ctypes.c_void_p()
            if isinstance(key, (bytes, bytearray)):
                data = bytes(key)
                status = lib.mwpm_options_add_key_bytes(self.options, data, len(data),
                                                        ctypes.byref(error))
            else:
                status = lib.mwpm_options_add_key_file(self.options, os.fsencode(key),
                                                       ctypes.byref(error))
            _raise_for(status, error)

    def _guard(self, body: Callable[..., None]) -> Callable[..., None]:
        def run(*arguments: Any) -> None:
            if self.raised is not None:
                return
            try:
                body(*arguments)
            except BaseException as raised:  # handed back to the caller after the call
                self.raised = raised
                lib.mwpm_cancel_request(self.cancel)
        return run

    def on_progress(self, progress: Optional[Callable[[Progress], None]]) -> None:
        if progress is None:
            return
        def forward(_user: Any, given: Any) -> None:
            p = given.contents
            progress(Progress(p.bytes_done, p.bytes_total, p.objects_done, p.objects_total))
        callback = _native.PROGRESS_FN(self._guard(forward))
        self._callbacks.append(callback)
        lib.mwpm_options_on_progress(self.options, callback, None)

    def on_event(self, events: Optional[Callable[[str, str], None]]) -> None:
        if events is None:
            return
        def forward(_user: Any, kind: int, text: bytes) -> None:
            events(_native.EVENT_NAMES.get(kind, "unknown"), _text(text))
        callback = _native.EVENT_FN(self._guard(forward))
        self._callbacks.append(callback)
        lib.mwpm_options_on_event(self.options, callback, None)

    def on_finding(self, findings: Optional[Callable[[Finding], None]]) -> None:
        if findings is None:
            return
        def forward(_user: Any, given: Any) -> None:
            f = given.contents
            findings(Finding(bool(f.is_note), _text(f.kind), _path_text(f.path), _text(f.url),
                             _text(f.key), _text(f.message)))
        callback = _native.FINDING_FN(self._guard(forward))
        self._callbacks.append(callback)
        lib.mwpm_options_on_finding(self.options, callback, None)


Report = TypeVar("Report", SyncReport, VerifyReport, DiffReport)


def _field_value(report: ctypes.c_void_p, name: bytes, kind: int) -> Any:
    if kind == _native.FIELD_COUNT:
        high, low = ctypes.c_uint64(), ctypes.c_uint64()
        lib.mwpm_report_count128(report, name, ctypes.byref(high), ctypes.byref(low))
        return (high.value << 64) | low.value
    if kind == _native.FIELD_REAL:
        real = ctypes.c_double()
        lib.mwpm_report_real(report, name, ctypes.byref(real))
        return real.value
    count = ctypes.c_size_t()
    lib.mwpm_report_text_count(report, name, ctypes.byref(count))
    return [_path_text(lib.mwpm_report_text(report, name, i)) for i in range(count.value)]


def _read_report(report: ctypes.c_void_p, kind: type[Report]) -> Report:
    try:
        values: dict[str, Any] = {}
        for index in range(lib.mwpm_report_field_count(report)):
            name = lib.mwpm_report_field_name(report, index)
            values[name.decode()] = _field_value(report, name,
                                                 lib.mwpm_report_field_type(report, index))
    finally:
        lib.mwpm_report_free(report)
    wanted = {field.name: field.type for field in dataclasses.fields(kind)}
    if wanted.get("manifest") == "str":
        values["manifest"] = values["manifest"][0] if values["manifest"] else ""
    return kind(**{name: values[name] for name in wanted})


def sync(origin: PathText, dest: PathText, trusted_keys: Sequence[KeySource] = (),
         progress: Optional[Callable[[Progress], None]] = None, retries: int = 5, *,
         events: Optional[Callable[[str, str], None]] = None, jobs: int = 0,
         keep: Optional[int] = 3, timeout: int = 600, allow_rollback: bool = False,
         reset_trust_state: bool = False, verify_held: bool = False, wait: bool = False,
         cancel: Optional[Cancel] = None) -> SyncReport:
    """Makes DEST (a folder, or s3://BUCKET/PREFIX) a verified mirror of ORIGIN
    (a folder, an http(s):// base URL or an s3:// location).  `progress` hears
    Progress records from the library's threads; `events` hears (kind, text)
    pairs: retry, notice, repairing, waiting, fetching, uploading.  `keep`
    None keeps every earlier manifest."""
    with _Call(cancel) as call:
        call.keys(trusted_keys)
        call.set(_native.RETRIES, retries)
        call.set(_native.JOBS, jobs)
        call.set(_native.KEEP, -1 if keep is None else keep)
        call.set(_native.TIMEOUT_SECONDS, timeout)
        call.set(_native.ALLOW_ROLLBACK, allow_rollback)
        call.set(_native.RESET_TRUST_STATE, reset_trust_state)
        call.set(_native.VERIFY_HELD, verify_held)
        call.set(_native.WAIT, wait)
        call.on_progress(progress)
        call.on_event(events)
        report, error = ctypes.c_void_p(), ctypes.c_void_p()
        status = lib.mwpm_sync(os.fsencode(origin), os.fsencode(dest), call.options,
                               call.cancel, ctypes.byref(report), ctypes.byref(error))
        call.check(status, error, report)
        return _read_report(report, SyncReport)


def verify(place: PathText, trusted_keys: Sequence[KeySource] = (), *,
           findings: Optional[Callable[[Finding], None]] = None, documents_only: bool = False,
           jobs: int = 8, cancel: Optional[Cancel] = None) -> VerifyReport:
    """Checks the distribution at PLACE (a folder or an http(s):// base URL).
    Problems are counted in the report (`problems`, 0 when it verifies) and
    each is handed to `findings`; Error means it could not be checked."""
    with _Call(cancel) as call:
        call.keys(trusted_keys)
        call.set(_native.DOCUMENTS_ONLY, documents_only)
        call.set(_native.JOBS, jobs)
        call.on_finding(findings)
        report, error = ctypes.c_void_p(), ctypes.c_void_p()
        status = lib.mwpm_verify(os.fsencode(place), call.options, call.cancel,
                                 ctypes.byref(report), ctypes.byref(error))
        call.check(status, error, report)
        return _read_report(report, VerifyReport)


def diff(from_place: PathText, to_place: PathText, *, jobs: int = 8, retries: int = 5,
         timeout: int = 600, cancel: Optional[Cancel] = None) -> DiffReport:
    """The totals of what a client holding FROM_PLACE ("" for nothing) fetches
    to reach TO_PLACE."""
    with _Call(cancel) as call:
        call.set(_native.JOBS, jobs)
        call.set(_native.RETRIES, retries)
        call.set(_native.TIMEOUT_SECONDS, timeout)
        report, error = ctypes.c_void_p(), ctypes.c_void_p()
        status = lib.mwpm_diff(os.fsencode(from_place), os.fsencode(to_place), call.options,
                               call.cancel, ctypes.byref(report), ctypes.byref(error))
        call.check(status, error, report)
        return _read_report(report, DiffReport)


class FileCache:
    """Verified local copies of single files of ORIGIN (a folder or an
    http(s):// base URL), fetched into CACHE_DIR when it lacks them.  Used by
    one thread at a time; processes sharing CACHE_DIR take turns."""

    def __init__(self, origin: PathText, cache_dir: PathText,
                 trusted_keys: Sequence[KeySource] = (), *, retries: int = 5,
                 timeout: int = 600) -> None:
        self._handle: Optional[int] = None
        with _Call(None) as call:
            call.keys(trusted_keys)
            call.set(_native.RETRIES, retries)
            call.set(_native.TIMEOUT_SECONDS, timeout)
            handle, error = ctypes.c_void_p(), ctypes.c_void_p()
            status = lib.mwpm_file_cache_open(os.fsencode(origin), os.fsencode(cache_dir),
                                              call.options, ctypes.byref(handle),
                                              ctypes.byref(error))
            _raise_for(status, error)
            self._handle = handle.value

    def _open_handle(self) -> int:
        if self._handle is None:
            raise Error("invalid_argument", "the FileCache is closed")
        return self._handle

    def refresh(self, *, cancel: Optional[Cancel] = None) -> None:
        """Brings the cache's manifest up to the origin's."""
        with _Call(cancel) as call:
            error = ctypes.c_void_p()
            status = lib.mwpm_file_cache_refresh(self._open_handle(), call.cancel,
                                                 ctypes.byref(error))
            call.check(status, error)

    def get(self, namespace: str, file_id: int, *,
            progress: Optional[Callable[[Progress], None]] = None,
            cancel: Optional[Cancel] = None) -> pathlib.Path:
        """The path of a verified copy of NAMESPACE's file FILE_ID (Error with
        kind "not_found" when the distribution has none)."""
        if not 0 <= file_id <= 0xFFFFFFFF:
            raise Error("invalid_argument", f"file id {file_id} is not a 32-bit number")
        with _Call(cancel) as call:
            call.on_progress(progress)
            path, error = ctypes.c_void_p(), ctypes.c_void_p()
            status = lib.mwpm_file_cache_get(self._open_handle(), namespace.encode(), file_id,
                                             call.options, call.cancel, ctypes.byref(path),
                                             None, None, ctypes.byref(error))
            if status == 0 and call.raised is not None:
                lib.mwpm_string_free(path)
            call.check(status, error)
            try:
                return pathlib.Path(os.fsdecode(ctypes.string_at(path.value)))
            finally:
                lib.mwpm_string_free(path)

    def cached(self, namespace: str, file_id: int, *,
               cancel: Optional[Cancel] = None) -> pathlib.Path:
        """The path of the verified copy the cache holds of NAMESPACE's file
        FILE_ID, with no request to any origin (for a launcher offline):
        Error with kind "not_found" when the cache does not hold it."""
        if not 0 <= file_id <= 0xFFFFFFFF:
            raise Error("invalid_argument", f"file id {file_id} is not a 32-bit number")
        with _Call(cancel) as call:
            path, error = ctypes.c_void_p(), ctypes.c_void_p()
            status = lib.mwpm_file_cache_cached(self._open_handle(), namespace.encode(), file_id,
                                                call.cancel, ctypes.byref(path), None,
                                                ctypes.byref(error))
            call.check(status, error)
            try:
                return pathlib.Path(os.fsdecode(ctypes.string_at(path.value)))
            finally:
                lib.mwpm_string_free(path)

    def close(self) -> None:
        if self._handle is not None:
            lib.mwpm_file_cache_free(self._handle)
            self._handle = None

    def __enter__(self) -> "FileCache":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone already
            pass
