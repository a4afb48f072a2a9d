#!/usr/bin/env python3
"""The image-version service on port "com.brennoquay.qelvimgversion".

usage: imgversion_service.py ROOT
Each connection follows <root>/secure/imgversion.json, read when the connection comes:
  bufs       the receive buffers its ACCEPT offers (1)
  status     the status word of the reply (0)
  reply_len  the reply's length: the 16-byte header {cmd, 0, 0, status}, cut or padded (16)
  mode       answer: answer each request (the default)
             silent: take requests, never answer
             no_accept: never send ACCEPT
             close: close at once, without ACCEPT
             credit: after ACCEPT, release one buffer (CREDIT 1), then answer
             data: after ACCEPT, send a DATA frame of its own, then stay silent
             hangup: after ACCEPT, close
Each request's buffer is released (CREDIT 1) as it is taken. Every request is appended as a hex line to <root>/secure/imgversion.journal. Prints "ready"
once it listens.
"""
import json
import os
import struct
import sys

import secure_ipc

PORT = "com.brennoquay.qelvimgversion"


def settings(root):
    found = {"bufs": 1, "status": 0, "reply_len": 16, "mode": "answer"}
    path = os.path.join(root, "secure", "imgversion.json")
    if os.path.exists(path):
        with open(path) as f:
            found.update(json.load(f))
    return found


def serve(root, conn, config):
    mode = config["mode"]
    if mode == "close":
        return
    if mode != "no_accept":
        conn.sendall(secure_ipc.greeting(secure_ipc.ACCEPT, 0, bytes(16), config["bufs"], 4096))
    if mode == "credit":
        conn.sendall(secure_ipc.credit(1))
    elif mode == "data":
        conn.sendall(secure_ipc.data(b"unasked!"))
    elif mode == "hangup":
        return
    while True:
        frame = conn.recv(secure_ipc.MAX_FRAME)
        if not frame:
            return
        if secure_ipc.frame_type(frame) != secure_ipc.DATA:
            continue
        request = frame[4:]
        conn.sendall(secure_ipc.credit(1))  # the request's buffer is free again
        with open(os.path.join(root, "secure", "imgversion.journal"), "a") as f:
            f.write(request.hex() + "\n")
        if mode not in ("answer", "credit"):
            continue
        cmd = struct.unpack_from("<I", request)[0] if len(request) >= 4 else 0
        reply = struct.pack("<IIII", cmd, 0, 0, config["status"])
        reply = (reply + bytes(max(0, config["reply_len"] - 16)))[:config["reply_len"]]
        conn.sendall(secure_ipc.data(reply))


def main():
    root = sys.argv[1]
    owner = secure_ipc.PortOwner(root, PORT)
    print("ready", flush=True)
    while True:
        conn, hello = owner.accept()
        try:
            if hello is not None:
                serve(root, conn, settings(root))
        except OSError:
            pass  # the client went away
        conn.close()


if __name__ == "__main__":
    main()
