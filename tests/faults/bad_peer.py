#!/usr/bin/python3
"""A seeder that takes requests and then fails its downloader, on every connection.

usage: bad_peer.py MODE CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL

  vanish  serves the first two requests of a connection, sends the header and half of the
          third block (its bytes flipped) and closes the connection
  reset   the same, then resets the connection (SO_LINGER 0) instead of closing it
  stall   reads every request and answers none; never closes

It announces itself to the (HTTP) tracker from ADDRESS, prints "ready", then serves every
connection that arrives: handshake, a full bitfield, unchoke, and the requests as above. Each
fault is printed as one line ("vanished", "reset", "holding N requests").
"""
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

mode, path, piece_length, info_hash_hex, address, port, tracker = sys.argv[1:8]
piece_length, port = int(piece_length), int(port)
info_hash = bytes.fromhex(info_hash_hex)
data = open(path, "rb").read()
pieces = (len(data) + piece_length - 1) // piece_length
peer_id = b"-XX0002-" + os.urandom(6).hex().encode()
served_before_fault = 2


def say(text):
    print(text, flush=True)


def announce():
    """Until the tracker takes it (it may refuse while it still loads its list)."""
    url = urllib.parse.urlparse(tracker)
    # Every byte escaped: the tracker reads a "+" (what quote_plus makes of 0x20) as itself.
    query = urllib.parse.urlencode({"info_hash": info_hash, "peer_id": peer_id, "port": port,
                                    "uploaded": 0, "downloaded": 0, "left": 0, "compact": 1,
                                    "event": "started"}, quote_via=urllib.parse.quote)
    answer = b""
    for _ in range(50):
        try:
            with socket.create_connection((url.hostname, url.port), timeout=2,
                                          source_address=(address, 0)) as s:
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


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def block_of(index, begin, size):
    start = index * piece_length + begin
    return data[start:start + size]


def serve(conn):
    held = 0
    served = 0
    try:
        read_exact(conn, 68)
        conn.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + peer_id)
        bits = bytearray((pieces + 7) // 8)
        for i in range(pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        conn.sendall(struct.pack(">IB", 1 + len(bits), 5) + bits + struct.pack(">IB", 1, 1))
        while True:
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            body = read_exact(conn, length) if length else b""
            if not body or body[0] != 6:
                continue
            index, begin, size = struct.unpack(">III", body[1:13])
            if mode == "stall":
                held += 1
                say(f"holding {held} requests")
                continue
            block = block_of(index, begin, size)
            if served < served_before_fault:
                conn.sendall(struct.pack(">IBII", 9 + len(block), 7, index, begin) + block)
                served += 1
                continue
            # The whole header, then half of the block, wrong: none of it may stay in storage.
            half = bytes(b ^ 0xFF for b in block[:len(block) // 2])
            conn.sendall(struct.pack(">IBII", 9 + len(block), 7, index, begin) + half)
            time.sleep(0.2)  # the half block is on its way before the connection ends
            if mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                conn.shutdown(socket.SHUT_RDWR)
            say("reset" if mode == "reset" else "vanished")
            return
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(8)
announce()
say("ready")
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
