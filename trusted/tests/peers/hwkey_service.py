#!/usr/bin/env python3
"""The hardware-key service on port "com.android.trusty.hwkey".

usage: hwkey_service.py ROOT [KEY_HEX [STATUS]]
A request {u32 1, u32 op_id, u32 max_size, slot name, NUL} gets {u32 0x80000001, u32 op_id,
i32 status, u32 size, key bytes} (no key bytes when the status is not 0). Each slot name asked
for is appended as a line to <root>/secure/hwkey.journal. Prints "ready" once it listens.
"""
import os
import struct
import sys

import secure_ipc

PORT = "com.android.trusty.hwkey"


def main():
    root = sys.argv[1]
    key = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else bytes(range(0x40, 0x60))
    status = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    owner = secure_ipc.PortOwner(root, PORT)
    print("ready", flush=True)
    while True:
        conn, hello = owner.accept()
        if hello is not None:
            try:
                serve(root, conn, key, status)
            except OSError:
                pass  # the client went away
        conn.close()


def serve(root, conn, key, status):
    conn.sendall(secure_ipc.greeting(secure_ipc.ACCEPT, 0, bytes(16), 1, 4096))
    while True:
        frame = conn.recv(secure_ipc.MAX_FRAME)
        if not frame:
            return
        if secure_ipc.frame_type(frame) != secure_ipc.DATA or len(frame) < 17:
            continue
        conn.sendall(secure_ipc.credit(1))  # the request's buffer is free again
        _, op_id, max_size = struct.unpack_from("<III", frame, 4)
        slot = frame[16:].split(b"\0")[0].decode()
        with open(os.path.join(root, "secure", "hwkey.journal"), "a") as f:
            f.write(slot + "\n")
        body = key[:max_size] if status == 0 else b""
        conn.sendall(secure_ipc.data(
            struct.pack("<IIiI", 0x80000001, op_id, status, len(body)) + body))


if __name__ == "__main__":
    main()
