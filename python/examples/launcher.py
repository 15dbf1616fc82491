#!/usr/bin/env python3
"""Keeps a local copy of a distribution up to date, as a game launcher does:
a progress line of its own, and Ctrl-C as its cancel button.

    launcher.py ORIGIN DEST [TRUSTED_KEY.pub]

ORIGIN is an http(s):// base URL or a distribution folder; DEST becomes a
verified mirror of it.  Cancelled, DEST still holds the previous release,
whole, and the next run reuses what this one fetched.
"""
import signal
import sys
import threading

import mirrowpine_manifest as mm


def show(progress: mm.Progress) -> None:
    percent = 100 * progress.bytes_done // max(progress.bytes_total, 1)
    print(f"\rupdating: {percent:3d}% ({progress.objects_done} of {progress.objects_total} files)",
          end="", file=sys.stderr, flush=True)


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print("usage: launcher.py ORIGIN DEST [TRUSTED_KEY.pub]", file=sys.stderr)
        return 2
    keys = sys.argv[3:]
    stop = mm.Cancel()
    outcome: dict = {}

    def run() -> None:
        try:
            outcome["report"] = mm.sync(sys.argv[1], sys.argv[2], trusted_keys=keys,
                                        progress=show, cancel=stop)
        except mm.Error as error:
            outcome["error"] = error

    # The sync runs on a thread of its own, so the main thread takes Ctrl-C.
    worker = threading.Thread(target=run)
    signal.signal(signal.SIGINT, lambda *_: stop.cancel())
    worker.start()
    while worker.is_alive():
        worker.join(0.2)
    print(file=sys.stderr)
    error = outcome.get("error")
    if error is not None:
        if error.kind == "stopped":
            print("cancelled: the previous release is still in place", file=sys.stderr)
            return 130
        print(f"update failed ({error.kind}): {error.message!r}", file=sys.stderr)
        return 1
    report = outcome["report"]
    print(f"up to date: {report.files} files, {report.objects_fetched} fetched "
          f"({report.object_bytes} bytes), {report.objects_reused} reused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
