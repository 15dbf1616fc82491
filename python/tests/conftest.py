"""Fixtures: the example tree published signed by the built tool, and a real
nginx serving it on a free port of 127.0.0.1 (its configuration, pid file and
logs in the work folder the build gives, MIRROWPINE_TEST_WORK), stopped by
its pid after the tests."""
from __future__ import annotations

import os
import pathlib
import shutil
import socket
import subprocess
import time
from typing import Iterator

import pytest

WORK = pathlib.Path(os.environ.get("MIRROWPINE_TEST_WORK", "/tmp/mirrowpine-python-tests")).resolve()
TOOL = os.environ.get("MIRROWPINE_MANIFEST_TOOL", "mirrowpine-manifest")
EXAMPLE_SRC = pathlib.Path(os.environ["MIRROWPINE_MANIFEST_EXAMPLE_SRC"])


class Published:
    def __init__(self, root: pathlib.Path) -> None:
        self.root = root
        self.dist = root / "dist"
        self.key = root / "release.pub"
        self.source = EXAMPLE_SRC


@pytest.fixture(scope="session")
def published() -> Published:
    root = WORK / "published"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    subprocess.run([TOOL, "--quiet", "keygen", str(root / "release")], check=True)
    subprocess.run([TOOL, "--quiet", "publish", "--sign", str(root / "release"),
                    str(EXAMPLE_SRC), str(root / "dist")], check=True)
    return Published(root)


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _nginx_config(root: pathlib.Path, work: pathlib.Path, port: int) -> str:
    temps = "".join(f"  {t}_temp_path {work / 'temp' / t};\n"
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    user = "user root;\n" if os.geteuid() == 0 else ""
    return (f"{user}daemon off;\nworker_processes 1;\npid {work / 'nginx.pid'};\n"
            f"error_log {work / 'error.log'} warn;\nevents {{ worker_connections 256; }}\n"
            f"http {{\n  access_log {work / 'access.log'};\n{temps}"
            f"  default_type application/octet-stream;\n"
            f"  server {{\n    listen 127.0.0.1:{port};\n    root {root};\n  }}\n}}\n")


def _wait_listening(port: int, process: subprocess.Popen) -> bool:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


@pytest.fixture(scope="session")
def origin(published: Published) -> Iterator[str]:
    """The published distribution's URL on nginx."""
    work = WORK / "nginx"
    shutil.rmtree(work, ignore_errors=True)
    (work / "temp").mkdir(parents=True)
    for _attempt in range(3):  # another process may take the port first
        port = _free_port()
        (work / "nginx.conf").write_text(_nginx_config(published.root, work, port))
        with open(work / "nginx.out", "wb") as output:
            process = subprocess.Popen(["nginx", "-c", str(work / "nginx.conf"), "-p", str(work)],
                                       stdout=output, stderr=subprocess.STDOUT)
        if _wait_listening(port, process):
            break
        process.kill()
        process.wait()
    else:
        raise RuntimeError("nginx did not start: " + (work / "nginx.out").read_text())
    try:
        yield f"http://127.0.0.1:{port}/dist/"
    finally:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def work(request: pytest.FixtureRequest) -> pathlib.Path:
    """A fresh folder of the test's own."""
    folder = WORK / "cases" / request.node.name.replace("/", "_")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder
