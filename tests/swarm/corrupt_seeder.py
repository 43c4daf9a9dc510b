#!/usr/bin/python3
"""A seeder that serves one corrupt block once: the first request for piece 1 at offset 0 gets
flipped bytes, every later request the true data.

usage: corrupt_seeder.py TORRENT_CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL

It announces itself to the (HTTP) tracker from ADDRESS, then serves every connection that
arrives: handshake, a full bitfield, unchoke, and the pieces asked for.
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

path, piece_length, info_hash_hex, address, port, tracker = sys.argv[1:7]
piece_length, port = int(piece_length), int(port)
info_hash = bytes.fromhex(info_hash_hex)
data = open(path, "rb").read()
pieces = (len(data) + piece_length - 1) // piece_length
peer_id = b"-XX0001-" + os.urandom(6).hex().encode()[:12]
corrupted = threading.Event()


def announce():
    """Announces until the tracker takes it (it may refuse while it still loads its list)."""
    url = urllib.parse.urlparse(tracker)
    query = urllib.parse.urlencode({"info_hash": info_hash, "peer_id": peer_id, "port": port,
                                    "uploaded": 0, "downloaded": 0, "left": 0,
                                    "compact": 1, "event": "started"},
                                   quote_via=urllib.parse.quote)  # a 0x20 byte is %20, not +
    for _ in range(50):
        s = socket.create_connection((url.hostname, url.port), source_address=(address, 0))
        s.sendall(f"GET {url.path}?{query} HTTP/1.0\r\nHost: {url.hostname}\r\n\r\n".encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        s.close()
        if b" 200 " in answer.split(b"\r\n", 1)[0] and b"failure reason" not in answer:
            return
        time.sleep(0.2)
    raise SystemExit("the tracker never took the announce")


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def serve(conn):
    try:
        read_exact(conn, 68)
        conn.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + peer_id)
        bits = bytearray((pieces + 7) // 8)
        for i in range(pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        conn.sendall(struct.pack(">IB", 1 + len(bits), 5) + bits)
        conn.sendall(struct.pack(">IB", 1, 1))
        while True:
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            if length == 0:
                continue
            body = read_exact(conn, length)
            if body[0] != 6:
                continue
            index, begin, size = struct.unpack(">III", body[1:13])
            block = bytearray(data[index * piece_length + begin:index * piece_length + begin + size])
            if index == 1 and begin == 0 and not corrupted.is_set():
                corrupted.set()
                block = bytearray(b ^ 0xFF for b in block)
            conn.sendall(struct.pack(">IBII", 9 + len(block), 7, index, begin) + bytes(block))
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(8)
announce()
print("ready", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
