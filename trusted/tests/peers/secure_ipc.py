"""The secure world's IPC frames on this host, for the test peers.

Every frame is one packet of a SOCK_SEQPACKET Unix socket and starts with a u32 type
(little-endian): HELLO 1 and ACCEPT 2 {flags, uuid[16], recv_bufs, recv_buf_size},
DATA 3 {message bytes}, CREDIT 4 {count}. Closing the socket is a hang-up.
"""
import fcntl
import os
import socket
import struct

HELLO, ACCEPT, DATA, CREDIT = 1, 2, 3, 4
NON_SECURE = 1
MAX_FRAME = 1 << 16


def greeting(kind, flags=0, uuid=bytes(16), bufs=1, size=4096):
    return struct.pack("<II16sII", kind, flags, uuid, bufs, size)


def parse_greeting(frame):
    if len(frame) != 32:
        return None
    kind, flags, uuid, bufs, size = struct.unpack("<II16sII", frame)
    return {"type": kind, "flags": flags, "uuid": uuid, "bufs": bufs, "size": size}


def data(payload):
    return struct.pack("<I", DATA) + payload


def credit(count=1):
    return struct.pack("<II", CREDIT, count)


def frame_type(frame):
    return struct.unpack_from("<I", frame)[0] if len(frame) >= 4 else 0


def secure_dir(root, *parts):
    path = os.path.join(root, "secure", *parts)
    os.makedirs(path, mode=0o755, exist_ok=True)
    return path


class PortOwner:
    """Owns a port the way an application does: the socket and its lock file."""

    def __init__(self, root, name):
        self.path = os.path.join(secure_dir(root, "port"), name)
        self.lock = open(self.path + ".lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.listen(8)

    def accept(self):
        """The next client and its HELLO (None when it closed before greeting)."""
        conn, _ = self.sock.accept()
        hello = parse_greeting(conn.recv(MAX_FRAME))
        if hello is None or hello["type"] != HELLO:
            conn.close()
            return conn, None
        return conn, hello


def connect(root, name, flags=NON_SECURE, bufs=1, size=4096):
    """Connects as a client; returns the socket and the owner's ACCEPT (None on hang-up)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(os.path.join(root, "secure", "port", name))
    sock.sendall(greeting(HELLO, flags, bytes(16), bufs, size))
    accepted = parse_greeting(sock.recv(MAX_FRAME))
    return sock, accepted
