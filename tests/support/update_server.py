#!/usr/bin/env python3
"""A local update server for the tests: serves a folder on 127.0.0.1 and
misbehaves on request, by the first part of the path:

  /FILE                 the folder's file
  /404/...              404 Not Found for everything
  /loop/...             a redirect to the same address, for ever
  /stall/...            the answer's headers, then nothing (the connection
                        stays open until the client gives up)
  /slow/FILE            the file in 4 KiB pieces, 20 ms apart
  /trickle/FILE         the file's real Content-Length, then one byte every
                        0.9 s (never a stall of a second, never done)
  /old/FILE             the file from ROOT/old/ (an older publication served
                        again), manifests too
  /truncate/FILE        the file's real Content-Length, half its bytes, then
                        the connection closes (manifests are served whole)
  /lie/FILE             Content-Length: 2 GiB, then the file, then close
  /badjson/FILE         the manifests are not JSON; other files as they are
  /badtypes/FILE        db.info with a size that is not a number
  POST /stats/...       statistics: {"exists": "0"}, or "1" when ROOT/stats-known
                        is there
  POST (other paths)    the cloud lookup: the body is recorded, and the
                        answer names the keys ("md5:size") that ROOT/cloud-keys
                        lists (in upper case, as a service may); under
                        /404/ the answer is 404, under /garbage/ not JSON,
                        under /stall/ nothing comes, under /500/ status 500

Every request is appended to LOG as one line "METHOD PATH"; the bodies of
POSTs go to LOG.posts, one JSON line each. The port is printed on the first
line of standard output once the server listens.

  update_server.py ROOT LOG
"""
import http.server
import json
import os
import sys
import time

ROOT, LOG = sys.argv[1], sys.argv[2]
MANIFESTS = ("app.info", "db.info")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes: without this, Nagle's
    # algorithm holds the body back until the client's delayed ACK (40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def record(self):
        with open(LOG, "a") as f:
            f.write(f"{self.command} {self.path}\n")

    def split(self):
        parts = self.path.lstrip("/").split("/", 1)
        if len(parts) == 2 and parts[0] in ("404", "loop", "stall", "slow", "truncate", "lie", "badjson",
                                            "badtypes", "garbage", "500", "trickle", "old"):
            return parts[0], parts[1]
        return "", self.path.lstrip("/")

    def send_bytes(self, data, length=None, status=200):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record()
        mode, name = self.split()
        if mode == "404":
            return self.send_bytes(b"not here", status=404)
        if mode == "loop":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            return
        path = os.path.join(ROOT, "old" if mode == "old" else "", os.path.basename(name))
        if not os.path.isfile(path):
            return self.send_bytes(b"no such file", status=404)
        data = open(path, "rb").read()
        base = os.path.basename(name)
        if mode == "badjson" and base in MANIFESTS:
            return self.send_bytes(b"<html>not json</html>")
        if mode == "badtypes" and base == "db.info":
            entries = json.loads(data)
            for e in entries:
                e["size"] = "many"
            return self.send_bytes(json.dumps(entries).encode())
        if mode == "truncate" and base not in MANIFESTS:
            self.send_bytes(data[: len(data) // 2], length=len(data))
            self.close_connection = True
            return
        if mode == "lie" and base not in MANIFESTS:
            self.send_bytes(data, length=2 * 1024 ** 3)
            self.close_connection = True
            return
        if mode == "trickle" and base not in MANIFESTS:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for at in range(len(data)):
                self.wfile.write(data[at:at + 1])
                self.wfile.flush()
                time.sleep(0.9)
            return
        if mode == "slow" and base not in MANIFESTS:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for at in range(0, len(data), 4096):
                self.wfile.write(data[at:at + 4096])
                self.wfile.flush()
                time.sleep(0.02)
            return
        self.send_bytes(data)

    def do_POST(self):
        self.record()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(LOG + ".posts", "a") as f:
            f.write(json.dumps({"path": self.path, "type": self.headers.get("Content-Type", ""),
                                "body": body.decode("latin-1")}) + "\n")
        mode, _ = self.split()
        if mode == "404":
            return self.send_bytes(b"no lookup here", status=404)
        if mode == "garbage":
            return self.send_bytes(b"<html>busy</html>")
        if mode == "stall":
            time.sleep(60)
            return
        if mode == "500":
            return self.send_bytes(b"busy", status=500)
        if self.path.startswith("/stats/"):
            known_uid = os.path.isfile(os.path.join(ROOT, "stats-known"))
            return self.send_bytes(json.dumps({"exists": "1" if known_uid else "0"}).encode())
        known = set()
        keys_file = os.path.join(ROOT, "cloud-keys")
        if os.path.isfile(keys_file):
            known = {line.strip().lower() for line in open(keys_file) if line.strip()}
        asked = [part[len("keys[]="):] for part in body.decode("latin-1").split("&") if part.startswith("keys[]=")]
        found = [k.upper() for k in asked if k.lower() in known]
        self.send_bytes(json.dumps({"keys": found}).encode())


class Server(http.server.ThreadingHTTPServer):
    # A client that goes away mid-answer (the tests kill and interrupt
    # updates on purpose) is expected; a trace for it would only bury the
    # test's own output.
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
