#!/usr/bin/env python3
"""Stand-in for the VUD and Nimbus services on 127.0.0.1, recording every request.

Used in-process by the Python tests (StandIn) and as a child process by the
C++ tests:  cloud_server.py PLAN.json LOG.jsonl [CERT KEY]
prints the port on standard output, re-reads PLAN.json at every request and
appends each request as one JSON line to LOG.jsonl before answering.

A plan (all keys optional):
  "vud":     {"white": [digest...], "black": {digest: verdict or null},
              "vulnerable": {digest: [id...]}}       answers by position
  "nimbus":  {"result": {digest: clean}, "patches": {digest: patched}}
             (only the asked digests are answered)
  "files":   {digest: text} or {digest: {"b64": ...}}  served by the download
  "tokens":  [token...]  X-Auth values the Nimbus routes accept (else 401)
  "download_tokens": [token...]  the same for the download alone
  "script":  {"POST /api/hashes/check": [response...], ...}  consumed in
             order before the computed answers; a response is
             {"status", "body", "b64", "json", "fill": [char, count],
              "headers", "delay", "declare_length", "no_length", "drop"}
  "id":      a change resets the consumed scripts
"""

import base64
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

ROUTES = [
    ("POST", "/api/hashes/check"),
    ("POST", "/api/v2/hashes/clean"),
    ("GET", "/api/v2/hashes/file"),
]


def route_of(method, path):
    for m, suffix in ROUTES:
        if m != method:
            continue
        if path.endswith(suffix):
            return f"{m} {suffix}", ""
        i = path.rfind(suffix + "/")
        if i >= 0:
            return f"{m} {suffix}", path[i + len(suffix) + 1:]
    return None, ""


def file_bytes(entry):
    if isinstance(entry, dict):
        return base64.b64decode(entry["b64"])
    return entry.encode()


class StandIn:
    def __init__(self, plan=None, plan_path=None, log_path=None, tls=None):
        self.plan = plan if plan is not None else {}
        self.plan_path = plan_path
        self.log_path = log_path
        self.requests = []
        self.lock = threading.Lock()
        self.consumed = {}
        self.plan_id = None
        self.on_request = None  # in-process hook, called with each record before the answer
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                standin.handle(self)

            def do_POST(self):
                standin.handle(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def base(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def current_plan(self):
        if self.plan_path is None:
            return self.plan
        try:
            with open(self.plan_path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, rec):
        with self.lock:
            self.requests.append(rec)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec) + "\n")

    def next_scripted(self, plan, route):
        with self.lock:
            if plan.get("id") != self.plan_id:
                self.plan_id = plan.get("id")
                self.consumed = {}
            queue = plan.get("script", {}).get(route, [])
            n = self.consumed.get(route, 0)
            if n < len(queue):
                self.consumed[route] = n + 1
                return queue[n]
        return None

    def handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        url = urlsplit(h.path)
        rec = {
            "method": h.command,
            "path": url.path,
            "query": parse_qsl(url.query, keep_blank_values=True),
            "headers": [[k.lower(), v] for k, v in h.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        self.record(rec)
        if self.on_request:
            self.on_request(rec)
        plan = self.current_plan()
        route, rest = route_of(h.command, url.path)
        if route is None:
            return self.reply(h, {"status": 404, "body": "no such route"})
        scripted = self.next_scripted(plan, route)
        if scripted is not None:
            return self.reply(h, scripted)
        if route.startswith("POST /api/v2") or route.startswith("GET /api/v2"):
            tokens = plan.get("tokens")
            if route == "GET /api/v2/hashes/file":
                tokens = plan.get("download_tokens", tokens)
            if tokens is not None and h.headers.get("X-Auth") not in tokens:
                return self.reply(h, {"status": 401, "body": "bad token"})
        if route == "POST /api/hashes/check":
            return self.reply(h, {"json": self.vud_answer(plan.get("vud", {}), body)})
        if route == "POST /api/v2/hashes/clean":
            return self.reply(h, {"json": self.nimbus_answer(plan.get("nimbus", {}), body)})
        files = plan.get("files", {})
        if rest in files:
            return self.reply(h, {"b64": base64.b64encode(file_bytes(files[rest])).decode()})
        return self.reply(h, {"status": 404, "body": "unknown file"})

    @staticmethod
    def vud_answer(vud, body):
        hashes = json.loads(body)["hashes"]
        white = set(vud.get("white", []))
        black = vud.get("black", {})
        vulnerable = vud.get("vulnerable", {})
        res = {"white": [], "black": [], "verdicts_black": [], "vulnerable": [],
               "vulnerable_vulnerability_ids": []}
        unnamed = []
        for i, d in enumerate(hashes):
            if d in white:
                res["white"].append(i)
            if d in black:
                if black[d] is None:
                    unnamed.append(i)
                else:
                    res["black"].append(i)
                    res["verdicts_black"].append(black[d])
            if d in vulnerable:
                res["vulnerable"].append(i)
                res["vulnerable_vulnerability_ids"].append(vulnerable[d])
        # Positions without a verdict come last, past the end of the names.
        res["black"] += unnamed
        return {"result": res}

    @staticmethod
    def nimbus_answer(nimbus, body):
        asked = set(json.loads(body)["hashes"])
        result = {k: v for k, v in nimbus.get("result", {}).items() if k in asked}
        patches = {k: v for k, v in nimbus.get("patches", {}).items() if k in asked}
        return {"result": result, "patches": patches}

    @staticmethod
    def reply(h, r):
        if r.get("delay"):
            time.sleep(r["delay"])
        if r.get("drop"):
            h.close_connection = True
            return
        if "json" in r:
            payload = json.dumps(r["json"]).encode()
        elif "b64" in r:
            payload = base64.b64decode(r["b64"])
        elif "fill" in r:
            payload = r["fill"][0].encode() * r["fill"][1]
        else:
            payload = r.get("body", "").encode()
        h.send_response(r.get("status", 200))
        for k, v in r.get("headers", {}).items():
            h.send_header(k, v)
        if r.get("no_length"):
            h.send_header("Connection", "close")
            h.close_connection = True
        else:
            h.send_header("Content-Length", str(r.get("declare_length", len(payload))))
        h.end_headers()
        if "declare_length" in r:
            h.close_connection = True
        try:
            h.wfile.write(payload)
            h.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            h.close_connection = True


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def main():
    plan_path, log_path = sys.argv[1], sys.argv[2]
    tls = (sys.argv[3], sys.argv[4]) if len(sys.argv) >= 5 else None
    s = StandIn(plan_path=plan_path, log_path=log_path, tls=tls)
    s.start()
    sys.stdout.write(f"{s.port}\n")
    sys.stdout.flush()
    # Ends when the test closes our standard input (or kills us).
    try:
        sys.stdin.read()
    finally:
        os._exit(0)


if __name__ == "__main__":
    main()
