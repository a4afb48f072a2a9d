#!/usr/bin/env python3
"""A client of the updater socket for the end-to-end tests and the demo.

Usage: client.py SOCKET [--reject N] [--wait-auto] [--expect-close] REQUEST_JSON...

Sends each request (a JSON envelope) and waits for its reply; answers every "verify_zip"
request of the daemon (the N-th one with success false, counting from 1). With --wait-auto it
sends nothing and waits for the daemon's own "update_package" reply instead. Every frame it
receives is printed as one line "<- <json>"; every frame it sends as "-> <json>".
"""
import json
import socket
import struct
import sys


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    reject = 0
    wait_auto = False
    expect_close = False
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--reject":
            reject = int(args.pop(0))
        elif option == "--wait-auto":
            wait_auto = True
        elif option == "--expect-close":
            expect_close = True
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.connect(path)
    buffer = b""
    verify_count = 0

    def send(envelope):
        payload = json.dumps(envelope, separators=(",", ":")).encode()
        print("-> " + payload.decode(), flush=True)
        sock.sendall(struct.pack(">I", len(payload)) + payload)

    def receive():
        nonlocal buffer
        while True:
            if len(buffer) >= 4:
                size = struct.unpack(">I", buffer[:4])[0]
                if len(buffer) >= 4 + size:
                    payload, buffer = buffer[4:4 + size], buffer[4 + size:]
                    print("<- " + payload.decode(), flush=True)
                    return json.loads(payload)
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buffer += chunk

    def await_reply(name, ident):
        nonlocal verify_count
        while True:
            message = receive()
            if message is None:
                print("connection closed", flush=True)
                return expect_close
            if message["name"] == "verify_zip":
                verify_count += 1
                ok = verify_count != reject
                answer = {"path": message["data"]["path"], "success": ok}
                if not ok:
                    answer["error"] = "signature does not match"
                send({"name": "verify_zip", "id": message["id"], "data": answer})
                continue
            if message["name"] == name and message["id"] == ident:
                return True

    if wait_auto:
        return 0 if await_reply("update_package", 4294967295) else 1
    for text in args:
        request = json.loads(text)
        send(request)
        if not await_reply(request["name"], request["id"]):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
