#!/usr/bin/env python3
"""Builds a key database from RSA keys made by the openssl command.

Usage: make_keydb.py OUTPUT < records.json
records.json: a list of {"name": str, "password": str ("" for none), "pem": path}.
The file is "PKDB" followed by one 1728-byte record per entry, in order.
"""
import json
import re
import struct
import subprocess
import sys
import time

FIXED_IV = "5a3c0f17e2b94d68"


def key_fields(pem):
    text = subprocess.run(["openssl", "rsa", "-in", pem, "-text", "-noout"],
                          check=True, capture_output=True, text=True).stdout
    fields, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^(\w+):\s*(.*)$", line)
        if m:
            current = m.group(1)
            small = re.match(r"(\d+) \(0x[0-9a-f]+\)", m.group(2))
            if small:  # a small integer on the same line
                fields[current] = int(small.group(1))
                current = None
            else:
                fields[current] = ""
            continue
        if current is not None:
            fields[current] += line.strip().replace(":", "")
    return {k: (v if isinstance(v, int) else int(v, 16)) for k, v in fields.items() if v != ""}


def be(value, size):
    return value.to_bytes(size, "big")


def private_key(f):
    n, e, d = f["modulus"], f["publicExponent"], f["privateExponent"]
    p, q = f["prime1"], f["prime2"]
    if p < q:
        p, q = q, p
    return (struct.pack("<I", n.bit_length()) + be(n, 128) + be(e, 128) + be(d, 128)
            + be(p, 64) + be(q, 64) + be(d % (p - 1), 64) + be(d % (q - 1), 64)
            + be(pow(q, -1, p), 64) + bytes(4))


def stored_key(plain, password):
    if not password:
        return plain
    # The stored form is the CBC decryption of the plain key under the password.
    return subprocess.run(
        ["openssl", "enc", "-d", "-des-cbc", "-nopad", "-K", password.encode().hex(),
         "-iv", FIXED_IV, "-provider", "legacy", "-provider", "default"],
        input=plain, check=True, capture_output=True).stdout


def record(entry):
    f = key_fields(entry["pem"])
    n, e = f["modulus"], f["publicExponent"]
    public = struct.pack("<I", n.bit_length()) + be(n, 128) + be(e, 128) + be(pow(2, 2048, n), 128)
    password = entry.get("password", "")
    name = entry["name"]
    units = b"".join(struct.pack("<H", ord(c)) for c in name[:50]).ljust(100, b"\0")
    body = (struct.pack("<I", entry.get("size", 1728))
            + stored_key(private_key(f), password) + public
            + password.encode().ljust(8, b"\0") + units
            + struct.pack("<I", int(time.time()) & 0xFFFFFFFF) + bytes(512))
    assert len(body) == 1728
    return body


def main():
    entries = json.load(sys.stdin)
    with open(sys.argv[1], "wb") as out:
        out.write(b"PKDB" + b"".join(record(entry) for entry in entries))


if __name__ == "__main__":
    main()
