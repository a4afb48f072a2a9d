#!/usr/bin/env python3
"""The secure kernel's devices, scripted by a model file.

Serves <root>/secure/kernel: a call is {u32 dev, u32 req, u32 len, len bytes}, the answer
{i32 result, u32 len, len bytes}. The model <root>/secure/kernel.json is read before and
written after every call, so a test can change it between calls; every call is appended as
one JSON line to <root>/secure/kernel.journal. Prints "ready" once it listens.

Model keys (defaults in DEFAULTS): life-cycle state and read result, KCE (burnt once), ROTPK
and whether it is burnt, the RPMB word or result, the verify result, the secure-boot version
or its read result, the results of lock, start, prepare, stop and unlock, and the state of the
modem's memory (ddr_locked) and of the modem (modem_running).
"""
import json
import os
import selectors
import socket
import struct
import sys

DEFAULTS = {
    "lcs": 1, "lcs_result": 0,
    "kce": None, "kce_result": 0,
    "rotpk": "a5" * 32, "rotpk_burnt": False, "rotpk_burn_result": 0, "rotpk_read_result": 0,
    "rpmb_word": 0, "rpmb_result": 0,
    "verify_result": 0, "secboot_version": 0xFFFF, "version_result": 0,
    "lock_result": 0, "start_result": 0, "prepare_result": 0,
    "stop_result": 0, "unlock_result": 0,
    "ddr_locked": False, "modem_running": False,
}
KCE_BURNT_ALREADY = -1


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def call(model, dev, req, arg):
    """One device call: (result, bytes out)."""
    key = (dev, req)
    if key == (4, 4):
        return model["lcs_result"], u32(model["lcs"])
    if key == (4, 1):
        result = model["kce_result"] or (KCE_BURNT_ALREADY if model["kce"] else 0)
        if result == 0:
            model["kce"] = arg.hex()
        return result, b""
    if key == (4, 2):
        result = model["rotpk_burn_result"]
        if result == 0:
            model["rotpk_burnt"] = True
        return result, b""
    if key == (4, 3):
        return model["rotpk_read_result"], bytes.fromhex(model["rotpk"])
    if key == (9, 1):
        result = model["rpmb_result"]
        return result, (u32(model["rpmb_word"]) + arg[4:]) if result >= 0 else b""
    if key == (5, 1):
        return model["verify_result"], b""
    if key == (5, 3):
        result = model["version_result"]
        return result, u32(model["secboot_version"]) if result == 0 else b""
    switches = {(6, 1): ("lock_result", "ddr_locked", True),
                (6, 0): ("unlock_result", "ddr_locked", False),
                (5, 2): ("start_result", "modem_running", True),
                (5, 0): ("stop_result", "modem_running", False),
                (6, 2): ("prepare_result", None, None)}
    if key in switches:
        name, state, value = switches[key]
        result = model[name]
        if result == 0 and state:
            model[state] = value
        return result, b""
    return -7, b""


def serve(root):
    secure = os.path.join(root, "secure")
    os.makedirs(secure, mode=0o755, exist_ok=True)
    model_path = os.path.join(secure, "kernel.json")
    journal_path = os.path.join(secure, "kernel.journal")
    path = os.path.join(secure, "kernel")
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(4)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                conn, _ = listener.accept()
                selector.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            packet = conn.recv(1 << 16)
            if len(packet) < 12:
                selector.unregister(conn)
                conn.close()
                continue
            dev, req, length = struct.unpack_from("<III", packet)
            arg = packet[12:12 + length]
            model = dict(DEFAULTS)
            if os.path.exists(model_path):
                with open(model_path) as f:
                    model.update(json.load(f))
            result, out = call(model, dev, req, arg)
            with open(model_path, "w") as f:
                json.dump(model, f)
            with open(journal_path, "a") as f:
                f.write(json.dumps({"dev": dev, "req": req, "arg": arg.hex(), "result": result},
                                   separators=(",", ":")) + "\n")
            conn.sendall(struct.pack("<iI", result, len(out)) + out)


if __name__ == "__main__":
    serve(sys.argv[1])
