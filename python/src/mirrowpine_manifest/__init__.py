"""Sync, verify, compare and fetch single files of distributions from Python.

A thin layer over the library's C interface (libmirrowpine_manifest_c): every
call runs in the library, with the GIL released, so another thread may stop
it with a Cancel.  Failures raise Error, whose `kind` says what to do about
it: "invalid_argument", "bad_input", "not_found", "write_failed", "busy",
"stopped", "out_of_memory", "internal" or "unreachable" (no origin answered).

Trusted keys are given as a list whose items are paths (str or os.PathLike)
of public key files, or the keys' own PEM bytes (bytes).
"""
from __future__ import annotations

from ._api import (
    Cancel,
    DiffReport,
    Error,
    FileCache,
    Finding,
    Progress,
    SyncReport,
    VerifyReport,
    diff,
    sync,
    verify,
)

__all__ = [
    "Cancel",
    "DiffReport",
    "Error",
    "FileCache",
    "Finding",
    "Progress",
    "SyncReport",
    "VerifyReport",
    "diff",
    "sync",
    "verify",
]
__version__ = "0.1.0"
