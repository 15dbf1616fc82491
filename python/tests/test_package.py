"""The Python package against a real nginx: sync, verify, diff, FileCache,
errors with their kinds, a stop from another thread, and the C and Python
launcher examples."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import threading

import pytest

import mirrowpine_manifest as mm

FILE = ("vyl/portal", 0x01000827)


def source_bytes(published, namespace: str, file_id: int) -> bytes:
    return (published.source / namespace / f"0x{file_id:08x}").read_bytes()


@pytest.mark.parametrize("key_form", ["path", "pem_bytes"])
def test_sync_mirrors_then_fetches_nothing_more(origin, published, work, key_form):
    key = published.key if key_form == "path" else published.key.read_bytes()
    seen: list[mm.Progress] = []
    report = mm.sync(origin, work / "mirror", trusted_keys=[key], progress=seen.append, retries=2)
    assert (report.files, report.objects_fetched, report.objects_repaired) == (7, 6, 0)
    assert report.object_bytes == 180 and report.warnings == []
    assert seen and seen[-1].bytes_done == seen[-1].bytes_total == report.object_bytes

    again = mm.sync(origin, work / "mirror", trusted_keys=[key])
    assert again.objects_fetched == 0 and again.files == 7
    checked = mm.verify(work / "mirror", trusted_keys=[key])
    assert (checked.problems, checked.files, checked.version) == (0, 7, 2)
    assert checked.manifest.endswith("manifest.json")


def test_verify_hands_over_each_problem(origin, published, work):
    mm.sync(origin, work / "mirror", trusted_keys=[published.key])
    copy = mm.FileCache(work / "mirror", work / "cache").get(*FILE)
    damaged = work / "mirror" / copy.relative_to(work / "cache")
    damaged.write_bytes(b"X" * len(damaged.read_bytes()))
    found: list[mm.Finding] = []
    report = mm.verify(work / "mirror", findings=found.append)
    assert report.problems == 1
    assert [(f.kind, f.is_note) for f in found] == [("digest_mismatch", False)]
    assert found[0].path == str(damaged)


def test_diff_totals(origin, published, work):
    fresh = mm.diff("", origin)
    assert (fresh.files, fresh.added, fresh.changed, fresh.removed) == (7, 7, 0, 0)
    assert fresh.objects_fetched == 6 and fresh.object_bytes == 180
    assert fresh.fetch_bytes == fresh.object_bytes + fresh.catalog_bytes + fresh.manifest_bytes
    mm.sync(origin, work / "mirror", trusted_keys=[published.key])
    held = mm.diff(work / "mirror", origin)
    assert (held.added, held.changed, held.removed, held.objects_fetched) == (0, 0, 0, 0)
    assert held.objects_kept == 6 and held.kept_bytes == 180


def test_file_cache_gives_verified_copies(origin, published, work):
    with mm.FileCache(origin, work / "cache", trusted_keys=[published.key.read_bytes()]) as cache:
        path = cache.get(*FILE)
        assert path.read_bytes() == source_bytes(published, *FILE)
        cache.refresh()
        assert cache.get(*FILE) == path
    # A second cache over the same folder, keys remembered: the copy is reused.
    assert mm.FileCache(origin, work / "cache").get(*FILE) == path
    # Offline: an origin nobody answers at, and the copy the cache verified.
    with mm.FileCache("http://127.0.0.1:9/", work / "cache", retries=0) as offline:
        assert offline.cached(*FILE) == path
        assert offline.get(*FILE) == path
        with pytest.raises(mm.Error) as raised:
            offline.get("vyl/portal", 0x0100082F)
        assert raised.value.kind == "unreachable"
        with pytest.raises(mm.Error) as raised:
            offline.cached("vyl/portal", 0x0100082F)
        assert raised.value.kind == "not_found"


@pytest.mark.parametrize("call, kind", [
    (lambda o, p, w: mm.sync("ftp://127.0.0.1/dist/", w / "m"), "invalid_argument"),
    (lambda o, p, w: mm.sync(o, w / "m", trusted_keys=[b"not a key"]), "invalid_argument"),
    (lambda o, p, w: mm.sync(o, w / "m", trusted_keys=[w / "absent.pub"]), "bad_input"),
    (lambda o, p, w: mm.sync(o, w / "m", retries=-1), "invalid_argument"),
    (lambda o, p, w: mm.sync(o + "absent/", w / "m", retries=0), "bad_input"),
    (lambda o, p, w: mm.FileCache(o, w / "c").get("vyl/portal", 0x0100082F), "not_found"),
    (lambda o, p, w: mm.FileCache(o, w / "c").get("vyl/portal", 1 << 32), "invalid_argument"),
    (lambda o, p, w: mm.verify(w / "nothing-here"), "bad_input"),
], ids=["scheme", "key_bytes", "key_file", "retries", "no_manifest", "no_file", "file_id",
        "no_folder"])
def test_errors_carry_their_kind(origin, published, work, call, kind):
    with pytest.raises(mm.Error) as raised:
        call(origin, published, work)
    assert raised.value.kind == kind
    assert raised.value.message


def test_a_key_that_did_not_sign_is_refused(origin, published, work):
    subprocess.run([os.environ["MIRROWPINE_MANIFEST_TOOL"], "--quiet", "keygen",
                    str(work / "other")], check=True)
    with pytest.raises(mm.Error) as raised:
        mm.sync(origin, work / "mirror", trusted_keys=[work / "other.pub"])
    assert raised.value.kind == "bad_input"
    assert not (work / "mirror" / "manifest.json").exists()


def test_stop_from_another_thread_then_resume(origin, published, work):
    stop = mm.Cancel()

    def on_event(kind: str, _text: str) -> None:
        # Mid-sync, another thread asks for the stop and is waited for.
        if kind == "fetching" and not stop.cancelled:
            stopper = threading.Thread(target=stop.cancel)
            stopper.start()
            stopper.join()

    with pytest.raises(mm.Error) as raised:
        mm.sync(origin, work / "mirror", trusted_keys=[published.key], events=on_event,
                cancel=stop)
    assert raised.value.kind == "stopped"
    assert not (work / "mirror" / "manifest.json").exists()
    with pytest.raises(mm.Error):  # a Cancel stays cancelled
        mm.sync(origin, work / "mirror", cancel=stop)
    assert mm.sync(origin, work / "mirror", trusted_keys=[published.key]).files == 7


def test_a_callback_that_raises_stops_the_call(origin, published, work):
    def broken(_progress: mm.Progress) -> None:
        raise RuntimeError("the launcher's window closed")

    with pytest.raises(RuntimeError, match="window closed"):
        mm.sync(origin, work / "mirror", trusted_keys=[published.key], progress=broken)
    assert mm.sync(origin, work / "mirror", trusted_keys=[published.key]).files == 7


def test_c_launcher_example(origin, published, work):
    launcher = os.environ["MIRROWPINE_C_LAUNCHER"]
    synced = subprocess.run([launcher, "sync", origin, str(work / "mirror"), str(published.key)],
                            capture_output=True, text=True, check=True)
    assert "files: 7\n" in synced.stdout and "objects_fetched: 6\n" in synced.stdout
    got = subprocess.run([launcher, "get", origin, str(work / "cache"), *FILE[:1],
                          f"0x{FILE[1]:08x}", str(published.key)],
                         capture_output=True, text=True, check=True)
    assert pathlib.Path(got.stdout.strip()).read_bytes() == source_bytes(published, *FILE)
    refused = subprocess.run([launcher, "get", origin, str(work / "cache"), "vyl/portal",
                              "0x0100082f"], capture_output=True, text=True)
    assert refused.returncode == 1 and "(not_found)" in refused.stderr


def test_python_launcher_example(origin, published, work):
    example = pathlib.Path(__file__).parents[1] / "examples" / "launcher.py"
    ran = subprocess.run([sys.executable, str(example), origin, str(work / "mirror"),
                          str(published.key)], capture_output=True, text=True, check=True)
    assert "up to date: 7 files, 6 fetched" in ran.stdout
