#!/usr/bin/env python3
"""An HTTP/1.1 proxy for tests, in front of an object store: forwards every
request as it came (Host header and signature included, so the store
accepts it), and misbehaves as a rules file says.

It listens on 127.0.0.1 only, on a port the system picks, which it writes to
--port-file once it accepts connections; it exits after --max-seconds.  The
rules file (--rules, JSON) is read again for every request, so a test can
change it while the proxy runs:

  {"stall": [{"id": "...", "method": "PUT", "suffix": "/releases/manifest.json",
              "hold": ["/.mirrowpine/lease"], "until": "/path/of/a/file"}],
   "inject": [{"prefix": "releases/v2/", "keys": [{"key": "README", "size": 6}]}]}

stall   the first request (once per id) with `method` whose path ends with
        `suffix` is held, its body read, until the file `until` exists, then
        forwarded; from the moment it is held, every request whose path ends
        with one of `hold` is held the same way (as a paused machine's
        other requests are)
inject  a listing (GET ?list-type=2) of exactly `prefix` gets these keys
        added to its first page

Every request is logged to --log as a JSON line: method, path and the
status the store answered; a stall adds {"stalled": PATH} when it begins.
"""
import argparse
import http.client
import json
import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "expect",
              "upgrade", "te", "trailer"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.forward()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    def forward(self):
        server = self.server
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        rules = server.rules()
        server.hold_if_asked(self.command, split.path, rules)
        upstream = http.client.HTTPConnection(server.upstream_host, server.upstream_port,
                                              timeout=120)
        upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            if name.lower() not in HOP_BY_HOP:
                upstream.putheader(name, value)
        upstream.endheaders(body if body else None)
        answer = upstream.getresponse()
        data = answer.read()
        upstream.close()
        if self.command == "GET" and answer.status == 200:
            data = inject(split, data, rules)
        self.send_response(answer.status, answer.reason)
        for name, value in answer.getheaders():
            lower = name.lower()
            if lower in HOP_BY_HOP or (lower == "content-length" and self.command != "HEAD"):
                continue
            self.send_header(name, value)
        if self.command != "HEAD":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        server.log({"method": self.command, "path": split.path, "status": answer.status})


def inject(split, data, rules):
    query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
    if query.get("list-type") != ["2"] or "continuation-token" in query:
        return data
    prefix = query.get("prefix", [""])[0]
    added = ""
    for rule in rules.get("inject", []):
        if rule.get("prefix") == prefix:
            for key in rule.get("keys", []):
                added += ("<Contents><Key>%s</Key><Size>%d</Size><ETag>&quot;%s&quot;</ETag>"
                          "</Contents>" % (escape(key["key"]), key.get("size", 0), "0" * 32))
    if not added:
        return data
    text = data.decode("utf-8")
    end = text.rfind("</ListBucketResult>")
    return (text[:end] + added + text[end:]).encode("utf-8") if end >= 0 else data


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", 0), Handler)
        upstream = urllib.parse.urlsplit(args.upstream)
        self.upstream_host, self.upstream_port = upstream.hostname, upstream.port
        self.rules_path = args.rules
        self.log_path = args.log
        self.lock = threading.Lock()
        self.stalled = set()   # ids of the stalls used
        self.holding = []      # (suffixes, until) of the stalls under way

    def rules(self):
        try:
            with open(self.rules_path) as file:
                return json.load(file)
        except (OSError, ValueError):
            return {}

    def hold_if_asked(self, method, path, rules):
        until = None
        with self.lock:
            for rule in rules.get("stall", []):
                if (rule["id"] not in self.stalled and rule.get("method", method) == method
                        and path.endswith(rule["suffix"])):
                    self.stalled.add(rule["id"])
                    self.holding.append((rule.get("hold", []), rule["until"]))
                    until = rule["until"]
                    break
            if until is None:
                for suffixes, held_until in self.holding:
                    if any(path.endswith(s) for s in suffixes):
                        until = held_until
        if until is None:
            return
        if path.endswith(tuple(r["suffix"] for r in rules.get("stall", []))):
            self.log({"stalled": path})
        while not os.path.exists(until):
            time.sleep(0.05)

    def log(self, entry):
        entry["t"] = time.time()
        with self.lock, open(self.log_path, "a") as file:
            file.write(json.dumps(entry) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()
    server = Server(args)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    temp = args.port_file + ".tmp"
    with open(temp, "w") as file:
        file.write(str(server.server_address[1]))
    os.rename(temp, args.port_file)
    deadline = time.time() + args.max_seconds
    while time.time() < deadline and os.getppid() != 1:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
