#!/usr/bin/env python3
"""Checks a signed 32 KB image on its own: layout, fill, key slots and the signature, which the
openssl command verifies with the public key rebuilt from key slot 1.

Usage: check_bsc.py IMAGE CODE_IMAGE sha1|md5 WORKDIR
Prints "problem: ..." lines for what is wrong, then "slot1 <modulus hex>", "slot2 <modulus hex>".
"""
import os
import struct
import subprocess
import sys

from rsa_der import der_sequence


def main():
    image_path, code_path, hash_name, work = sys.argv[1:5]
    image = open(image_path, "rb").read()
    code = open(code_path, "rb").read()
    problems = []

    def check(what, ok):
        if not ok:
            problems.append(what)

    check("size", len(image) == 0x8000)
    words = struct.unpack_from("<III", image, 0x20)[0], struct.unpack_from("<I", image, 0x24)[0], \
        struct.unpack_from("<I", image, 0x2C)[0]
    check("header words %r" % (words,), words == (1, 0xAA55A5A5, 0x100))

    overwritten = set(range(0x20, 0x28)) | set(range(0x2C, 0x30)) | set(range(0x200, 0x304)) \
        | set(range(0x7C00, 0x7D04)) | set(range(0x7E00, 0x7EA0))
    for i in range(0x8000):
        if i in overwritten:
            continue
        expected = code[i] if i < len(code) else 0xFF
        if image[i] != expected:
            check("byte 0x%x" % i, False)
            break

    slots = []
    for offset in (0x200, 0x7C00):
        e = int.from_bytes(image[offset:offset + 4], "big")
        n = int.from_bytes(image[offset + 4:offset + 132], "big")
        r2 = int.from_bytes(image[offset + 132:offset + 260], "big")
        check("R^2 mod n at 0x%x" % offset, n != 0 and r2 == pow(2, 2048, n))
        slots.append((n, e))

    block = image[0x7E00:0x7EA0]
    check("block magic", block[0:4] == bytes([0xFF, 0x56, 0x4C, 0x52]))
    check("block zero word", block[132:136] == bytes(4))
    check("signed length", struct.unpack_from("<I", block, 136)[0] == 0x7A00)
    check("block tail", block[140:160] == bytes(20))

    n, e = slots[0]
    der_path = os.path.join(work, "slot1.der")
    pem_path = os.path.join(work, "slot1.pem")
    with open(der_path, "wb") as f:
        f.write(der_sequence([n, e]))
    subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", der_path,
                    "-pubout", "-out", pem_path], check=True, capture_output=True)
    region = image[0x400:0x7E00]
    if hash_name == "sha1":  # the word-order variant: SHA-1 of every word's bytes reversed
        region = b"".join(region[i:i + 4][::-1] for i in range(0, len(region), 4))
    data_path = os.path.join(work, "region")
    sig_path = os.path.join(work, "signature")
    with open(data_path, "wb") as f:
        f.write(region)
    with open(sig_path, "wb") as f:
        f.write(block[4:132])
    verify = subprocess.run(["openssl", "dgst", "-" + hash_name, "-verify", pem_path, "-signature",
                             sig_path, data_path], capture_output=True, text=True)
    check("openssl verification: " + verify.stdout.strip() + verify.stderr.strip(),
          verify.returncode == 0 and "Verified OK" in verify.stdout)

    for p in problems:
        print("problem:", p)
    for (n, e) in slots:
        print("slot %x %x" % (n, e))


if __name__ == "__main__":
    main()
