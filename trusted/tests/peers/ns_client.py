#!/usr/bin/env python3
"""A client of the non-secure world: sends requests to a port and prints the replies.

usage: ns_client.py ROOT PORT [--bufs N] [--hold] HEX...
Connects with N receive buffers (1), sends each HEX request as one message and prints one line
per request: the reply in hex, "closed" when the application hung up, or "timeout" after 10 s.
Prints "refused" and stops when the port closes without an ACCEPT. With --hold it keeps the
connection open after the replies until its standard input ends.
"""
import select
import sys

import secure_ipc


def main():
    root, port = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    bufs = 1
    hold = False
    if args[:1] == ["--bufs"]:
        bufs = int(args[1])
        args = args[2:]
    if args[:1] == ["--hold"]:
        hold = True
        args = args[1:]
    sock, accepted = secure_ipc.connect(root, port, secure_ipc.NON_SECURE, bufs)
    if accepted is None or accepted["type"] != secure_ipc.ACCEPT:
        print("refused", flush=True)
        return
    for request in args:
        sock.sendall(secure_ipc.data(bytes.fromhex(request)))
        while True:
            ready, _, _ = select.select([sock], [], [], 10)
            if not ready:
                print("timeout", flush=True)
                return
            frame = sock.recv(secure_ipc.MAX_FRAME)
            if not frame:
                print("closed", flush=True)
                return
            if secure_ipc.frame_type(frame) == secure_ipc.DATA:
                print(frame[4:].hex(), flush=True)
                sock.sendall(secure_ipc.credit(1))
                break
    if hold:
        sys.stdin.read()


if __name__ == "__main__":
    main()
