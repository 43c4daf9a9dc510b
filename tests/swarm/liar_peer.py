#!/usr/bin/python3
"""A peer that claims every piece and answers every request with random bytes.

usage: liar_peer.py CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL

It announces itself to the (HTTP) tracker from ADDRESS, prints "ready", then serves every
connection that arrives ("connection" for each, "closed" when it ends): handshake, a full
bitfield, unchoke, and junk of the asked length for each request.
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wire_peer import Seeder, piece_header, say  # noqa: E402

peer = Seeder(sys.argv[1:7], b"-XX0002-")


def serve(conn):
    say("connection")
    try:
        peer.greet(conn)
        for index, begin, size in peer.requests(conn):
            conn.sendall(piece_header(index, begin, size) + os.urandom(size))
    finally:
        say("closed")


peer.run(serve)
