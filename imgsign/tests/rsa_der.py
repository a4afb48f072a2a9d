# Writes an RSAPrivateKey (DER) from hex fields on standard input:
# n e d p q dp dq qinv, to the file named by the first argument.
import sys


def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return b"\x02" + der_len(len(b)) + b


def der_sequence(values):
    body = b"".join(der_int(v) for v in values)
    return b"\x30" + der_len(len(body)) + body


if __name__ == "__main__":
    fields = [0] + [int(x, 16) for x in sys.stdin.read().split()]
    with open(sys.argv[1], "wb") as f:
        f.write(der_sequence(fields))
