#!/usr/bin/python3
"""An independent link peer for the tests, written from the protocol description with the
`cryptography` package (X25519, HKDF-SHA-256, ChaCha20-Poly1305) and hashlib's BLAKE2s.

usage: peer.py PORT CODE SCENARIO[=ARG] ...

Runs the scenarios in order, one connection each, and prints "<scenario> ok" for each that
went as expected; at the first that did not, prints what went wrong and exits 1.
"""

import hashlib
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"

SETUP, READY, REFUSAL, FORWARD, ROWS, END, STATUS_QUERY, STATUS_REPLY = range(1, 9)


class Closed(Exception):
    pass


def key_of_code(code):
    symbols = [ALPHABET.index(c) for c in code.upper() if c not in "- "]
    assert len(symbols) == 26, "a code has 26 symbols"
    bits = 0
    for s in symbols:
        bits = bits << 5 | s
    return (bits >> 2).to_bytes(16, "big")  # the last two bits are spare


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Peer:
    def __init__(self, port, key, magic=b"ORL1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        secret = X25519PrivateKey.generate()
        own = raw(secret.public_key())
        self.sock.sendall(magic + own)
        if magic != b"ORL1":
            return
        theirs = self.read_exact(32)
        shared = secret.exchange(X25519PublicKey.from_public_bytes(theirs))
        transcript = hashlib.blake2s(b"orvo-link v1" + own + theirs, digest_size=32).digest()

        def derive(label):
            return HKDF(algorithm=hashes.SHA256(), length=32, salt=key, info=label + transcript).derive(shared)

        self.send_aead = ChaCha20Poly1305(derive(b"c2s"))
        self.recv_aead = ChaCha20Poly1305(derive(b"s2c"))
        self.send_counter = 0
        self.recv_counter = 0

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def seal(self, mtype, payload=b""):
        length = struct.pack("<I", len(payload) + 25)
        plain = struct.pack("<QB", time.monotonic_ns(), mtype) + payload
        nonce = b"\0\0\0\0" + struct.pack("<Q", self.send_counter)
        self.send_counter += 1
        return length + self.send_aead.encrypt(nonce, plain, length)

    def send(self, mtype, payload=b""):
        self.sock.sendall(self.seal(mtype, payload))

    def recv(self):
        length = self.read_exact(4)
        (n,) = struct.unpack("<I", length)
        body = self.read_exact(n)
        nonce = b"\0\0\0\0" + struct.pack("<Q", self.recv_counter)
        plain = self.recv_aead.decrypt(nonce, body, length)
        self.recv_counter += 1
        return plain[8], plain[9:]

    def closed_within(self, seconds):
        """True when the worker closes the connection within `seconds` (nothing else arrives)."""
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def expect(cond, what):
    if not cond:
        print("failed: " + what, flush=True)
        sys.exit(1)


def status(peer):
    peer.send(STATUS_QUERY)
    mtype, payload = peer.recv()
    expect(mtype == STATUS_REPLY, "a status reply (type %d)" % mtype)
    expect(len(payload) >= 8, "status reply of at least 8 bytes")
    threads, mib = struct.unpack("<II", payload[:8])
    return threads, mib, payload[8:].decode()


def scenario(port, key, name, arg):
    if name == "magic":
        peer = Peer(port, key, magic=b"ORL2")
        expect(peer.closed_within(5), "closed after a wrong magic, without a key")
        return
    peer = Peer(port, key)
    if name == "status":
        threads, mib, text = status(peer)
        expect(text.startswith("layers "), "status text: " + text)
        expect(threads >= 1, "thread count")
        print(text)
        peer.send(END)
        expect(peer.closed_within(5), "closed after the end message")
    elif name == "replay":
        frame = peer.seal(STATUS_QUERY)
        peer.sock.sendall(frame)
        expect(peer.recv()[0] == STATUS_REPLY, "the first copy is answered")
        peer.sock.sendall(frame)
        expect(peer.closed_within(5), "the replayed copy ends the session")
    elif name == "reorder":
        status(peer)
        first, second = peer.seal(STATUS_QUERY), peer.seal(STATUS_QUERY)
        peer.sock.sendall(second + first)
        expect(peer.closed_within(5), "a frame out of order ends the session")
    elif name == "flip-first":
        frame = bytearray(peer.seal(STATUS_QUERY))
        frame[4 + 3] ^= 0x10
        peer.sock.sendall(bytes(frame))
        expect(peer.closed_within(5), "a changed first frame is rejected")
    elif name == "flip-tag":
        status(peer)
        frame = bytearray(peer.seal(STATUS_QUERY))
        frame[-1] ^= 0x01
        peer.sock.sendall(bytes(frame))
        expect(peer.closed_within(5), "a changed tag ends the session")
    elif name == "short":
        status(peer)
        peer.sock.sendall(struct.pack("<I", 24) + b"\0" * 24)
        expect(peer.closed_within(5), "a length of 24 ends the session")
    elif name == "long":
        status(peer)
        peer.sock.sendall(struct.pack("<I", 67108865))
        expect(peer.closed_within(5), "a length above 64 MiB ends the session without its body")
    elif name == "long-first":
        # Before the first frame authenticates only the largest first message fits (a set-up).
        started = time.monotonic()
        peer.sock.sendall(struct.pack("<I", 25 + 58))
        expect(peer.closed_within(5), "an oversized first frame is refused without its body")
        expect(time.monotonic() - started < 4, "refused at once, not at the deadline")
    elif name == "type":
        status(peer)
        peer.send(9)
        expect(peer.closed_within(5), "an authentic frame of type 9 ends the session")
    elif name == "silent":
        # Handshake done, no first message: dropped at the worker's deadline.
        expect(peer.closed_within(float(arg)), "dropped at the first-message deadline")
    else:
        expect(False, "unknown scenario " + name)


def main():
    port, key = int(sys.argv[1]), key_of_code(sys.argv[2])
    for item in sys.argv[3:]:
        name, _, arg = item.partition("=")
        try:
            scenario(port, key, name, arg)
        except Closed:
            expect(False, name + ": the worker closed the connection early")
        print(name + " ok", flush=True)


if __name__ == "__main__":
    main()
