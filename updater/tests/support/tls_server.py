#!/usr/bin/env python3
"""A scripted HTTPS server for the updater's tests.

Usage: tls_server.py CONFIG.json

The configuration is read again for every request, so a test can change the routes while the
server runs. Keys: cert, key (PEM files), ciphers (OpenSSL cipher string, optional), max_tls
("1.2" to cap the protocol, optional), root (a directory served as static files, optional), log
(a file that gets one JSON line per request), routes (path -> route).

A route: status (200), headers ({}), body (text) or body_b64 or body_file, redirect (a Location,
status 302 unless given), gzip (compress the body), chunked (chunked transfer coding),
until_close (no length: the body ends with the connection), stall_head (seconds before the
head), stall_body (seconds after half the body), drop_body (close after half the body).

Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import base64
import gzip
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

CONFIG_PATH = sys.argv[1]
log_lock = threading.Lock()


def load_config():
    with open(CONFIG_PATH, encoding="utf-8") as f:
        return json.load(f)


def make_context(config):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(config["cert"], config["key"])
    if config.get("max_tls") == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if config.get("ciphers"):
        context.set_ciphers(config["ciphers"])
    return context


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(120)
        try:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass

    def log_message(self, format, *args):
        pass

    def record(self, config):
        if not config.get("log"):
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        line = json.dumps({"path": self.path, "headers": headers})
        with log_lock, open(config["log"], "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def do_GET(self):
        config = load_config()
        self.record(config)
        route = config.get("routes", {}).get(self.path)
        if route is None:
            route = self.static_route(config)
        self.answer(route)

    def static_route(self, config):
        root = config.get("root")
        if root:
            relative = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.realpath(os.path.join(root, relative))
            if path.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(path):
                return {"body_file": path}
        return {"status": 404, "body": "not found"}

    def answer(self, route):
        time.sleep(route.get("stall_head", 0))
        status = route.get("status", 302 if "redirect" in route else 200)
        headers = dict(route.get("headers", {}))
        if "redirect" in route:
            headers["Location"] = route["redirect"]

        if "body_file" in route and not route.get("gzip"):
            self.send_file(status, headers, route["body_file"])
            return
        if "body_b64" in route:
            body = base64.b64decode(route["body_b64"])
        elif "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        if route.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"

        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        elif route.get("until_close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()

        half = len(body) // 2
        if route.get("drop_body") or route.get("stall_body"):
            self.write_body(body[:half], route)
            self.wfile.flush()
            if route.get("drop_body"):
                self.drop()
                return
            time.sleep(route["stall_body"])
            body = body[half:]
        self.write_body(body, route)
        if route.get("chunked"):
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if route.get("until_close"):
            self.drop()

    def write_body(self, data, route):
        if not route.get("chunked"):
            self.wfile.write(data)
            return
        for start in range(0, len(data), 7):
            piece = data[start:start + 7]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))

    def send_file(self, status, headers, path):
        size = os.path.getsize(path)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                block = f.read(256 * 1024)
                if not block:
                    break
                self.wfile.write(block)
        self.wfile.flush()

    def drop(self):
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped clients are part of the tests


def main():
    config = load_config()
    server = Server(("127.0.0.1", 0), Handler)
    server.tls_context = make_context(config)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
