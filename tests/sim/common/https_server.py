"""Plumbing shared by the simulators that answer plain HTTP requests over TLS.

A simulator imports this file by path (its own folder's ../common), so it still runs as a
script on its own.
"""
import argparse
import json
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_arguments(*extra: str) -> tuple:
    """The required options --cert, --key, --scenario, --record and `extra`, and the scenario
    read from its JSON file."""
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--scenario", "--record", *extra):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    with open(args.scenario) as f:
        return args, json.load(f)


class RecordingState:
    """Appends one JSON line per request to the record file the test reads back."""

    def __init__(self, record_path: str):
        self.record_path = record_path
        self.lock = threading.Lock()

    def record(self, entry: dict) -> None:
        with self.lock, open(self.record_path, "a") as out:
            out.write(json.dumps(entry) + "\n")


class RecordingHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: RecordingState = None  # set in main

    def log_message(self, *args):  # keep stderr quiet
        pass

    def body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def note(self, body: bytes, **extra) -> None:
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        entry.update(extra)
        self.state.record(entry)


def serve_tls(handler: type, cert: str, key: str) -> None:
    """Listens on a free loopback port, prints "PORT <n>" and serves until interrupted."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
