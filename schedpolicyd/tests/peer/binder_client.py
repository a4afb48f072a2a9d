#!/usr/bin/env python3
"""A binder client written from the packet format alone, for the schedpolicyd tests.

Packets are sequenced-packet messages: a transaction is u32 code, u32 flags, then the parcel;
a reply is i32 status, then the reply parcel. Parcel words are 32-bit little-endian; a
String16 is its length in units, the UTF-16 units, one 0 unit and zero padding to 4 bytes.

  binder_client.py SOCKET call CODE [--token TEXT] [--ints A,B,C] [--bytes HEX] [--dump-pipe]
                   [--clients N]
      prints "status=S reply=HEX" per client (and "written=N" for --dump-pipe); --bytes are
      put after the words as they are
  binder_client.py SOCKET apply --uid U --case CASE --prio P
      a forked child connects, takes user id U and asks for priority P for a thread chosen by
      CASE (own-thread, own-main, sibling, foreign, zero, negative); prints
      "status=S reply=HEX pid=P tid=T policy=N priority=N" with the target's scheduling after
"""
import argparse
import array
import json
import os
import socket
import struct
import sys
import threading

DESCRIPTOR = "android.os.ISchedulingPolicyService"


def string16(text):
    units = text.encode("utf-16-le")
    body = struct.pack("<i", len(units) // 2) + units + b"\0\0"
    return body + b"\0" * (-len(body) % 4)


def token(text):
    return struct.pack("<i", 0) + string16(text)


def send(sock, code, parcel, fds=(), flags=0):
    ancillary = []
    if fds:
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))]
    sock.sendmsg([struct.pack("<II", code, flags) + parcel], ancillary)


def receive(sock):
    data = sock.recv(1 << 16)
    if len(data) < 4:
        raise SystemExit("short reply: %r" % data)
    return struct.unpack("<i", data[:4])[0], data[4:]


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.settimeout(10)
    sock.connect(path)
    return sock


def call(args):
    parcel = b""
    if args.token is not None:
        parcel += token(args.token)
    if args.ints:
        parcel += b"".join(struct.pack("<i", int(v)) for v in args.ints.split(","))
    if args.bytes:
        parcel += bytes.fromhex(args.bytes)
    fds, read_end = (), None
    if args.dump_pipe:
        read_end, write_end = os.pipe()
        fds = (write_end,)
        parcel += struct.pack("<ii", 0, 1) + string16("-a")
    socks = [connect(args.socket) for _ in range(args.clients)]
    for sock in socks:  # every request is out before any reply is read
        send(sock, args.code, parcel, fds)
    for sock in socks:
        status, reply = receive(sock)
        print("status=%d reply=%s" % (status, reply.hex()))
    if read_end is not None:
        os.close(fds[0])
        written = b""
        while chunk := os.read(read_end, 4096):
            written += chunk
        print("written=%d" % len(written))


def idle_thread():
    """A thread that waits until released; returns (its tid, the release event)."""
    started, release, ids = threading.Event(), threading.Event(), []

    def body():
        ids.append(threading.get_native_id())
        started.set()
        release.wait()

    threading.Thread(target=body, daemon=True).start()
    started.wait()
    return ids[0], release


def start_sibling():
    """Another process with a second thread; returns (pid, that thread's tid)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        tid, _ = idle_thread()
        os.write(w, struct.pack("<i", tid))
        os.close(w)
        threading.Event().wait(60)
        os._exit(0)
    os.close(w)
    tid = struct.unpack("<i", os.read(r, 4))[0]
    os.close(r)
    return pid, tid


def apply(args):
    sibling = start_sibling() if args.case in ("sibling", "foreign") else None
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        own_tid, release = idle_thread()
        me = os.getpid()
        pid, tid = {
            "own-thread": (me, own_tid),
            "own-main": (me, me),
            "sibling": sibling,
            "foreign": (me, sibling[1] if sibling else 0),
            "zero": (0, 0),
            "negative": (-1, -1),
        }[args.case]
        request = token(DESCRIPTOR) + struct.pack("<iii", pid, tid, args.prio)
        sock = connect(args.socket)
        os.setresuid(args.uid, args.uid, args.uid)
        send(sock, 1, request)
        status, reply = receive(sock)
        target = tid if tid > 0 else me
        result = {"status": status, "reply": reply.hex(), "pid": pid, "tid": tid,
                  "policy": os.sched_getscheduler(target),
                  "priority": os.sched_getparam(target).sched_priority}
        os.write(w, json.dumps(result).encode())
        release.set()
        os._exit(0)
    os.close(w)
    text = b""
    while chunk := os.read(r, 4096):
        text += chunk
    os.waitpid(child, 0)
    if sibling:
        os.kill(sibling[0], 9)
        os.waitpid(sibling[0], 0)
    if not text:
        raise SystemExit("the calling child reported nothing")
    result = json.loads(text)
    print(" ".join("%s=%s" % (k, result[k])
                   for k in ("status", "reply", "pid", "tid", "policy", "priority")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("call")
    c.add_argument("code", type=lambda v: int(v, 0))
    c.add_argument("--token")
    c.add_argument("--ints")
    c.add_argument("--bytes")
    c.add_argument("--dump-pipe", action="store_true")
    c.add_argument("--clients", type=int, default=1)
    a = sub.add_parser("apply")
    a.add_argument("--uid", type=int, required=True)
    a.add_argument("--case", required=True)
    a.add_argument("--prio", type=int, required=True)
    args = parser.parse_args()
    {"call": call, "apply": apply}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
