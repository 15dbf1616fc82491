#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that stalls one request for good.

Bytes pass unchanged both ways between each client connection and the
upstream (HTTP keep-alive included; a signed request keeps its Host header,
so a store verifies it as the client signed it).  Once the client side of a
connection has sent --stall (bytes, such as "PUT /bucket/releases/manifest.json "),
nothing more of that connection reaches the upstream: the request from the
pattern on never arrives, and the proxy touches --stalled-file so that a test
knows the client is waiting there.  The proxy exits after --max-seconds.
"""
import argparse
import os
import socket
import threading
import time


def pump(source, target, pattern=None, on_stall=None):
    """Copies source to target until either ends, then ends both; from
    `pattern` on, copies nothing more and leaves both open."""
    tail = b""
    stalled = False
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if pattern is not None:
                at = (tail + data).find(pattern)
                if at >= 0:
                    # What comes before the pattern still goes up.
                    target.sendall(data[: max(at - len(tail), 0)])
                    stalled = True
                    on_stall()
                    return
                tail = (tail + data)[-(len(pattern) - 1) :]
            target.sendall(data)
    except OSError:
        pass
    finally:
        if not stalled:
            for end in (source, target):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def serve(client, upstream, pattern, stalled_file):
    try:
        server = socket.create_connection(upstream)
    except OSError:
        client.close()
        return

    def stall():
        with open(stalled_file, "w") as marker:
            marker.write("stalled\n")

    threading.Thread(target=pump, args=(server, client), daemon=True).start()
    pump(client, server, pattern, stall)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True, help="HOST:PORT")
    parser.add_argument("--stall", required=True)
    parser.add_argument("--stalled-file", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(temporary, args.port_file)
    deadline = time.monotonic() + args.max_seconds
    listener.settimeout(0.5)
    while time.monotonic() < deadline:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(
            target=serve,
            args=(client, (host, int(port)), args.stall.encode(), args.stalled_file),
            daemon=True,
        ).start()


if __name__ == "__main__":
    main()
