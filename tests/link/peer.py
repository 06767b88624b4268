#!/usr/bin/python3
"""An independent link peer for the tests, written from the protocol description with the
`cryptography` package (X25519, HKDF-SHA-256, ChaCha20-Poly1305) and hashlib's BLAKE2s.

usage: peer.py PORT CODE SCENARIO[=ARG] ...   (the coordinator's scenarios take the model path)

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


class Model:
    """What a coordinator needs of a GGUF file: its bytes, the tensor data offset and a few
    hyper-parameters."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        self.pos = 4
        version, n_tensors, n_kv = self.take("<IQQ")
        meta = {}
        for _ in range(n_kv):
            key = self.string()
            meta[key] = self.value(self.take("<I")[0])
        for _ in range(n_tensors):
            self.string()
            (dims,) = self.take("<I")
            self.take("<" + "Q" * dims + "IQ")
        align = meta.get("general.alignment", 32)
        self.data_offset = (self.pos + align - 1) // align * align
        arch = meta["general.architecture"]
        self.layers = meta[arch + ".block_count"]
        self.width = meta[arch + ".embedding_length"]
        self.context = meta[arch + ".context_length"]
        tokens = meta.get("tokenizer.ggml.tokens")
        self.vocab = len(tokens) if tokens is not None else meta[arch + ".vocab_size"]

    def take(self, fmt):
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return values

    def string(self):
        (n,) = self.take("<Q")
        self.pos += n
        return self.data[self.pos - n:self.pos].decode()

    def value(self, vtype):
        scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}
        if vtype in scalar:
            return self.take("<" + scalar[vtype])[0]
        if vtype == 8:
            return self.string()
        if vtype == 9:
            etype, n = self.take("<IQ")
            return [self.value(etype) for _ in range(n)]
        raise ValueError("GGUF value type %d" % vtype)

    def fingerprint(self):
        S, D = len(self.data), self.data_offset
        h = hashlib.blake2s(digest_size=32)
        h.update(b"orvo-link model v1" + struct.pack("<Q", S) + self.data[:min(S, D)])
        if S > D:
            R = S - D
            for i in range(16):
                start = D if R <= 65536 else D + i * ((R - 65536) // 15)
                h.update(self.data[start:start + min(R, 65536)])
        return h.digest()


def setup(peer, model, first, end, context, f16=0, fingerprint=None, size=57):
    fp = fingerprint if fingerprint is not None else model.fingerprint()
    payload = struct.pack("<I32sIIIIIB", 1, fp, context, first, end, model.layers, model.width, f16)
    peer.send(SETUP, (payload + b"\0")[:size])


def forward(peer, model, n, start, mode, flags=0, es=4, ids=None, tail=b""):
    rows = b"".join(struct.pack("<f", ((i * 7919) % 200 - 100) / 100.0) for i in range(n * model.width))
    if es == 2:
        rows = b"".join(struct.pack("<e", ((i * 7919) % 200 - 100) / 100.0) for i in range(n * model.width))
    body = struct.pack("<IIBB", n, start, mode, flags) + rows
    if ids is not None:
        body += b"".join(struct.pack("<I", i) for i in ids)
    peer.send(FORWARD, body + tail)


def ready(peer, model, f16=0):
    setup(peer, model, 1, model.layers, 64, f16)
    mtype, payload = peer.recv()
    expect(mtype == READY and payload == b"", "ready after the set-up (type %d %r)" % (mtype, payload[:100]))


def split_scenario(port, key, name, model):
    peer = Peer(port, key)
    if name == "setup-size":
        setup(peer, model, 1, model.layers, 64, size=56)
        expect(peer.closed_within(5), "a 56-byte set-up ends the session")
    elif name == "fingerprint":
        fp = bytearray(model.fingerprint())
        fp[31] ^= 1
        setup(peer, model, 1, model.layers, 64, fingerprint=bytes(fp))
        mtype, payload = peer.recv()
        expect(mtype == REFUSAL, "a refusal")
        expect(payload == b"model file differs from the coordinator's (fingerprint mismatch); use the same GGUF on "
               b"both machines", "the fingerprint refusal: %r" % payload)
        expect(peer.closed_within(5), "closed after the refusal")
    elif name == "pipeline":
        ready(peer, model)
        # Five requests whose rows are not wanted, sent without waiting, then two that want rows.
        for i in range(5):
            forward(peer, model, 2, 2 * i, 0)
        forward(peer, model, 1, 10, 1)
        forward(peer, model, 3, 11, 2, flags=2, ids=[1, 2, 3])
        for i in range(5):
            mtype, payload = peer.recv()
            expect(mtype == ROWS and payload == struct.pack("<I", 0), "an empty rows reply to mode 0")
        for count in (1, 3):
            mtype, payload = peer.recv()
            expect(mtype == ROWS and len(payload) == 4 + count * model.width * 4, "rows reply of %d rows" % count)
            expect(struct.unpack_from("<I", payload)[0] == count, "row count %d" % count)
            values = struct.unpack_from("<%df" % (count * model.width), payload, 4)
            expect(all(v == v and abs(v) < 1e30 for v in values), "finite rows")
        peer.send(END)
        expect(peer.closed_within(5), "closed after the end message")
    elif name == "f16":
        ready(peer, model, f16=1)
        forward(peer, model, 2, 0, 2, es=2)
        mtype, payload = peer.recv()
        expect(mtype == ROWS and len(payload) == 4 + 2 * model.width * 2, "half-precision rows")
        peer.send(END)
    elif name == "context-full":
        ready(peer, model)
        forward(peer, model, 1, 64, 1)
        mtype, payload = peer.recv()
        expect(mtype == REFUSAL and payload == b"forward failed: ContextFull", "the refusal: %r" % payload)
        expect(peer.closed_within(5), "closed after the refusal")
    else:
        ready(peer, model)
        W = model.width
        bad = {
            "n0": lambda: peer.send(FORWARD, struct.pack("<IIBB", 0, 0, 1, 0)),
            "n33": lambda: forward(peer, model, 33, 0, 1),
            "mode3": lambda: forward(peer, model, 1, 0, 3),
            "byte-more": lambda: forward(peer, model, 1, 0, 1, tail=b"\0"),
            "byte-less": lambda: peer.send(FORWARD, struct.pack("<IIBB", 1, 0, 1, 0) + b"\0" * (4 * W - 1)),
            "kv-layer": lambda: forward(peer, model, 1, 0, 1, flags=4, tail=b"\1" + struct.pack("<I", 1)),
            "id-vocab": lambda: forward(peer, model, 1, 0, 1, flags=2, ids=[model.vocab]),
            "second-setup": lambda: setup(peer, model, 1, model.layers, 64),
        }
        expect(name in bad, "unknown scenario " + name)
        bad[name]()
        expect(peer.closed_within(5), name + " ends the session without a reply")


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


SPLIT_SCENARIOS = ("setup-size", "fingerprint", "pipeline", "f16", "context-full", "n0", "n33", "mode3",
                   "byte-more", "byte-less", "kv-layer", "id-vocab", "second-setup")


def main():
    port, key = int(sys.argv[1]), key_of_code(sys.argv[2])
    models = {}
    for item in sys.argv[3:]:
        name, _, arg = item.partition("=")
        try:
            if name in SPLIT_SCENARIOS:
                if arg not in models:
                    models[arg] = Model(arg)
                split_scenario(port, key, name, models[arg])
            else:
                scenario(port, key, name, arg)
        except Closed:
            expect(False, name + ": the worker closed the connection early")
        print(name + " ok", flush=True)


if __name__ == "__main__":
    main()
