#!/usr/bin/env python3
"""Decodes one generic netlink request, as the tool sends it to the Wi-Fi driver, from a file.

Prints the family, the flags, the generic netlink command and version, and each attribute
(type and bytes). Exits with 1 when the message is malformed.
"""
import struct
import sys

NLM_F_REQUEST = 0x1
NLM_F_ACK = 0x4


def fail(reason):
    print("malformed: " + reason)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) < 20:
        fail("short header")
    length, family, flags, _seq, _port = struct.unpack_from("<IHHII", data, 0)
    if length != len(data):
        fail("length %d of %d bytes" % (length, len(data)))
    names = [n for bit, n in ((NLM_F_REQUEST, "REQUEST"), (NLM_F_ACK, "ACK")) if flags & bit]
    if flags & ~(NLM_F_REQUEST | NLM_F_ACK):
        names.append("0x%x" % (flags & ~(NLM_F_REQUEST | NLM_F_ACK)))
    cmd, version, reserved = struct.unpack_from("<BBH", data, 16)
    print("family=%d flags=%s cmd=%d version=%d reserved=%d"
          % (family, "|".join(names), cmd, version, reserved))
    at = 20
    while at < len(data):
        if at + 4 > len(data):
            fail("attribute header")
        attr_len, attr_type = struct.unpack_from("<HH", data, at)
        if attr_len < 4 or at + attr_len > len(data):
            fail("attribute length %d" % attr_len)
        payload = data[at + 4:at + attr_len]
        print("attr%d=%s" % (attr_type, " ".join("%02x" % b for b in payload)))
        at += (attr_len + 3) & ~3
    if at != len(data):
        fail("padding")


if __name__ == "__main__":
    main()
