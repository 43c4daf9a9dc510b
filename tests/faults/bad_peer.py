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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "swarm"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wire_peer import Seeder, piece_header, say  # noqa: E402

mode = sys.argv[1]
peer = Seeder(sys.argv[2:8], b"-XX0002-")
served_before_fault = 2


def serve(conn):
    held = 0
    served = 0
    peer.greet(conn)
    for index, begin, size in peer.requests(conn):
        if mode == "stall":
            held += 1
            say(f"holding {held} requests")
            continue
        block = peer.block(index, begin, size)
        if served < served_before_fault:
            conn.sendall(piece_header(index, begin, len(block)) + block)
            served += 1
            continue
        # The whole header, then half of the block, wrong: none of it may stay in storage.
        half = bytes(b ^ 0xFF for b in block[:len(block) // 2])
        conn.sendall(piece_header(index, begin, len(block)) + half)
        time.sleep(0.2)  # the half block is on its way before the connection ends
        if mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.shutdown(socket.SHUT_RDWR)
        say("reset" if mode == "reset" else "vanished")
        return


peer.run(serve)
