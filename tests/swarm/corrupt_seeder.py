#!/usr/bin/python3
"""A seeder that serves one corrupt block once: the first request for piece 1 at offset 0 gets
flipped bytes, every later request the true data.

usage: corrupt_seeder.py TORRENT_CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL

It announces itself to the (HTTP) tracker from ADDRESS, prints "ready", then serves every
connection that arrives: handshake, a full bitfield, unchoke, and the pieces asked for.
"""
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wire_peer import Seeder, piece_header  # noqa: E402

peer = Seeder(sys.argv[1:7], b"-XX0001-")
corrupted = threading.Event()


def serve(conn):
    peer.greet(conn)
    for index, begin, size in peer.requests(conn):
        block = peer.block(index, begin, size)
        if index == 1 and begin == 0 and not corrupted.is_set():
            corrupted.set()
            block = bytes(b ^ 0xFF for b in block)
        conn.sendall(piece_header(index, begin, len(block)) + block)


peer.run(serve)
