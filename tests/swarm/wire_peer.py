"""What the hand-written test seeders share: one file's bytes, a listener, the announce to an
HTTP tracker, the greeting (handshake, a full bitfield, unchoke) and the requests read.

A seeder script builds a Seeder from its arguments CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS
PORT TRACKER_URL and hands run() what it does with each connection; run() listens, announces,
prints "ready" and serves every connection that arrives on a thread of its own.
"""
import os
import socket
import struct
import threading
import time
import urllib.parse


def say(text):
    print(text, flush=True)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def piece_header(index, begin, length):
    """The start of a piece message that carries LENGTH bytes of block."""
    return struct.pack(">IBII", 9 + length, 7, index, begin)


class Seeder:
    def __init__(self, args, client):
        """ARGS: CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL; CLIENT: the
        peer id's first 8 bytes ("-XX0001-")."""
        path, piece_length, info_hash_hex, self.address, port, self.tracker = args
        self.piece_length, self.port = int(piece_length), int(port)
        self.info_hash = bytes.fromhex(info_hash_hex)
        with open(path, "rb") as f:
            self.data = f.read()
        self.pieces = (len(self.data) + self.piece_length - 1) // self.piece_length
        self.peer_id = client + os.urandom(6).hex().encode()

    def block(self, index, begin, size):
        start = index * self.piece_length + begin
        return self.data[start:start + size]

    def announce(self):
        """Until the tracker takes it (it may refuse while it still loads its list)."""
        url = urllib.parse.urlparse(self.tracker)
        # Every byte escaped: the tracker reads a "+" (what quote_plus makes of 0x20) as itself.
        query = urllib.parse.urlencode({"info_hash": self.info_hash, "peer_id": self.peer_id,
                                        "port": self.port, "uploaded": 0, "downloaded": 0,
                                        "left": 0, "compact": 1, "event": "started"},
                                       quote_via=urllib.parse.quote)
        answer = b""
        for _ in range(50):
            try:
                with socket.create_connection((url.hostname, url.port), timeout=2,
                                              source_address=(self.address, 0)) as s:
                    s.sendall(f"GET {url.path}?{query} HTTP/1.0\r\nHost: {url.hostname}\r\n\r\n"
                              .encode())
                    answer = b""
                    while chunk := s.recv(65536):
                        answer += chunk
            except OSError as e:
                answer = str(e).encode()
            if b" 200 " in answer.split(b"\r\n", 1)[0] and b"failure reason" not in answer:
                return
            time.sleep(0.2)
        raise SystemExit(f"the tracker never took the announce: {answer[-200:]!r}")

    def greet(self, conn):
        """Reads the downloader's handshake; answers with its own, a full bitfield and unchoke."""
        read_exact(conn, 68)
        conn.sendall(b"\x13BitTorrent protocol" + bytes(8) + self.info_hash + self.peer_id)
        bits = bytearray((self.pieces + 7) // 8)
        for i in range(self.pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        conn.sendall(struct.pack(">IB", 1 + len(bits), 5) + bits + struct.pack(">IB", 1, 1))

    @staticmethod
    def requests(conn):
        """(index, begin, size) of each request that arrives; other messages are read and left."""
        while True:
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            body = read_exact(conn, length) if length else b""
            if body[:1] == b"\x06":
                yield struct.unpack(">III", body[1:13])

    def run(self, serve):
        """Listens, announces, says "ready", then SERVE(conn) for each connection; the
        connection is closed once SERVE returns or the downloader has gone."""

        def connection(conn):
            try:
                serve(conn)
            except (EOFError, OSError):
                pass
            finally:
                conn.close()

        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.address, self.port))
        listener.listen(8)
        self.announce()
        say("ready")
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=connection, args=(conn,), daemon=True).start()
