#!/usr/bin/env python3
"""A local client of skybridge: connects to one of its servers in the handset root ROOT,
sends TEXT when given, and prints each notice (text up to its zero byte) as it comes, until
the daemon closes the connection or nothing comes for SECONDS (default 30).

usage: gnss_client.py ROOT gnss_server|gnss_ptrek [TEXT] [--wait SECONDS]
"""
import select
import socket
import sys


def main():
    args = sys.argv[1:]
    wait = 30.0
    if "--wait" in args:
        i = args.index("--wait")
        wait = float(args[i + 1])
        del args[i:i + 2]
    root, name = args[0], args[1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect("\0" + root + name)
    if len(args) > 2:
        print(f"{name} <- {args[2]!r}", flush=True)
        sock.sendall(args[2].encode())
    pending = b""
    while True:
        ready, _, _ = select.select([sock], [], [], wait)
        if not ready:
            print(f"{name}: nothing for {wait:g} s", flush=True)
            return 1
        data = sock.recv(4096)
        if not data:
            print(f"{name}: closed by skybridge", flush=True)
            return 0
        pending += data
        while b"\0" in pending:
            notice, pending = pending.split(b"\0", 1)
            print(f"{name} -> {notice.decode(errors='replace')!r}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
