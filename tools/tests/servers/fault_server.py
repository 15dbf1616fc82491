#!/usr/bin/env python3
"""An HTTP/1.1 server for tests: serves a folder, and misbehaves on chosen
paths as a table of faults says.

It listens on 127.0.0.1 only, on a port the system picks, which it writes to
--port-file once it accepts connections.  It exits after --max-requests
requests, after --max-seconds seconds, or when the process that started it
goes away, so it never outlives a test.

The fault table (--faults, a JSON file) maps a URL path to a list of faults,
applied in order to the requests for that path; each applies to `times`
requests (default 1, -1 for all of them).  Once a path's faults are used up
it is served normally, honouring "Range: bytes=N-" with a 206.  Kinds:

  status        answer `status` (optional `reason`, `retry_after`)
  cut           declare the whole length, send half the body, close
  drop          close the connection without an answer
  stall         send half the body, then nothing for `seconds`
  wrong         the right length, every byte changed
  long          declare and send `extra` bytes more than the file
  long_chunked  chunked encoding with `extra` bytes more than the file
  declare       declare `length` bytes, send the file, close
  ignore_range  answer 200 with the whole body even to a Range request
  wrong_total   answer a Range request with a 206 whose Content-Range gives
                a complete length one byte longer than the file's
  redirect      answer `status` (default 302) with Location `location`,
                where "{port}" stands for this server's port
  trickle       declare the whole length, then send `bytes` bytes (default 1)
                every `seconds`
  slow_headers  send the status line, then one header line every `seconds`,
                never ending the head
  huge_headers  the file with `size` bytes of extra header lines first
  endless       chunked encoding, a body that never ends; once the client
                hangs up, the body bytes sent are logged

With --random-faults (a JSON file: {"p": P, "faults": [FAULT, ...],
"seed": S}), a request that the table has no fault for gets one of FAULTS,
chosen at random, with probability P: an origin that fails some share of
all its requests, for benchmarks.

Every request is logged to --log as a JSON line: time, path, Range,
Cache-Control and User-Agent headers, the fault applied and every request
header; an endless body adds a line of
its own: {"t": ..., "path": ..., "sent": BYTES}.
"""
import argparse
import json
import os
import random
import re
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FaultTable:
    def __init__(self, table, chance=None):
        self.lock = threading.Lock()
        self.pending = {path: [dict(f) for f in faults] for path, faults in table.items()}
        self.chance = chance
        self.random = random.Random(chance.get("seed", 1) if chance else 1)

    def next_fault(self, path):
        with self.lock:
            faults = self.pending.get(path, [])
            while faults:
                fault = faults[0]
                times = fault.get("times", 1)
                if times == 0:
                    faults.pop(0)
                    continue
                if times > 0:
                    fault["times"] = times - 1
                return fault
            if self.chance and self.random.random() < self.chance["p"]:
                return dict(self.random.choice(self.chance["faults"]))
            return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        # The head and the body go out in separate writes: without this, each
        # answer on a kept-alive connection waits for a delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        server = self.server
        server.count_request()
        path = urllib.parse.urlsplit(self.path).path
        fault = server.faults.next_fault(path)
        range_header = self.headers.get("Range")
        server.log(path, range_header, self.headers, fault)
        body = server.read_file(path)
        if fault is None:
            return self.serve(body, range_header)
        try:
            getattr(self, "fault_" + fault["kind"])(fault, body, range_header)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    # Normal answers.

    def serve(self, body, range_header):
        if body is None:
            return self.answer(404, b"not found\n")
        start = parse_range_start(range_header)
        if start is None:
            return self.answer(200, body)
        if start >= len(body):
            return self.answer(416, b"", {"Content-Range": "bytes */%d" % len(body)})
        content_range = "bytes %d-%d/%d" % (start, len(body) - 1, len(body))
        return self.answer(206, body[start:], {"Content-Range": content_range})

    def answer(self, status, body, headers=None, reason=None, length=None):
        if reason is None:
            self.send_response(status)
        else:
            self.send_response_only(status, reason)
            self.send_header("Date", self.date_time_string())
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    # Faults.

    def fault_status(self, fault, body, range_header):
        headers = {}
        if "retry_after" in fault:
            headers["Retry-After"] = str(fault["retry_after"])
        self.answer(fault["status"], b"fault\n", headers, fault.get("reason"))

    def fault_cut(self, fault, body, range_header):
        self.answer(200, body[: len(body) // 2], length=len(body))
        self.close_connection = True

    def fault_drop(self, fault, body, range_header):
        self.close_connection = True

    def fault_stall(self, fault, body, range_header):
        self.answer(200, body[: len(body) // 2], length=len(body))
        time.sleep(fault.get("seconds", 5))
        self.close_connection = True

    def fault_wrong(self, fault, body, range_header):
        self.answer(200, bytes((b + 1) % 256 for b in body))

    def fault_long(self, fault, body, range_header):
        self.answer(200, body + b"x" * fault.get("extra", 1000))

    def fault_long_chunked(self, fault, body, range_header):
        data = body + b"x" * fault.get("extra", 1000)
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for offset in range(0, len(data), 4096):
            chunk = data[offset : offset + 4096]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def fault_declare(self, fault, body, range_header):
        self.answer(200, body, length=fault["length"])
        self.close_connection = True

    def fault_ignore_range(self, fault, body, range_header):
        self.serve(body, None)

    def fault_wrong_total(self, fault, body, range_header):
        start = parse_range_start(range_header) or 0
        content_range = "bytes %d-%d/%d" % (start, len(body) - 1, len(body) + 1)
        self.answer(206, body[start:], {"Content-Range": content_range})

    def fault_redirect(self, fault, body, range_header):
        location = fault["location"].replace("{port}", str(self.server.server_port))
        self.answer(fault.get("status", 302), b"", {"Location": location})

    # The slow and endless faults go on until the client hangs up (a write
    # fails) or the server's time is up.

    def fault_trickle(self, fault, body, range_header):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        step = fault.get("bytes", 1)
        for offset in range(0, len(body), step):
            time.sleep(fault.get("seconds", 1))
            self.wfile.write(body[offset : offset + step])
            self.wfile.flush()

    def fault_slow_headers(self, fault, body, range_header):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
        self.wfile.flush()
        for line in range(1_000_000):
            time.sleep(fault.get("seconds", 1))
            self.wfile.write(b"X-Slow-%d: x\r\n" % line)
            self.wfile.flush()

    def fault_huge_headers(self, fault, body, range_header):
        self.send_response(200)
        line = "x" * 1000
        for number in range(fault.get("size", 100_000) // len(line) + 1):
            self.send_header("X-Huge-%d" % number, line)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def fault_endless(self, fault, body, range_header):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"%x\r\n%s\r\n" % (65536, b"e" * 65536)
        sent = 0
        try:
            while True:
                self.wfile.write(chunk)
                sent += 65536
        finally:
            self.server.log_sent(urllib.parse.urlsplit(self.path).path, sent)


def parse_range_start(header):
    if header is None:
        return None
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", header.strip())
    return int(match.group(1)) if match else None


class FaultServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root, faults, log_path, max_requests):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(root)
        self.faults = faults
        self.log_file = None if log_path == os.devnull else open(log_path, "a", buffering=1)
        self.log_lock = threading.Lock()
        self.requests = 0
        self.max_requests = max_requests

    def count_request(self):
        with self.log_lock:
            self.requests += 1
            if self.requests > self.max_requests:
                os._exit(0)

    def log(self, path, range_header, headers, fault):
        if self.log_file is None:
            return
        entry = {"t": time.monotonic(), "path": path, "range": range_header,
                 "cache": headers.get("Cache-Control"),
                 "fault": fault["kind"] if fault else None,
                 "agent": headers.get("User-Agent"), "headers": dict(headers.items())}
        with self.log_lock:
            self.log_file.write(json.dumps(entry) + "\n")

    def log_sent(self, path, sent):
        if self.log_file is None:
            return
        entry = {"t": time.monotonic(), "path": path, "sent": sent}
        with self.log_lock:
            self.log_file.write(json.dumps(entry) + "\n")

    def read_file(self, url_path):
        name = os.path.realpath(os.path.join(self.root, urllib.parse.unquote(url_path).lstrip("/")))
        if not name.startswith(self.root + os.sep) or not os.path.isfile(name):
            return None
        with open(name, "rb") as file:
            return file.read()


def watchdog(max_seconds, parent):
    deadline = time.monotonic() + max_seconds
    while time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--faults")
    parser.add_argument("--random-faults")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--max-requests", type=int, default=10000)
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()

    table = {}
    if args.faults:
        with open(args.faults) as file:
            table = json.load(file)
    chance = None
    if args.random_faults:
        with open(args.random_faults) as file:
            chance = json.load(file)
    server = FaultServer(args.root, FaultTable(table, chance), args.log, args.max_requests)
    threading.Thread(target=watchdog, args=(args.max_seconds, os.getppid()), daemon=True).start()
    with open(args.port_file + ".tmp", "w") as file:
        file.write(str(server.server_port))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
