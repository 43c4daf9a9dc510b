#!/usr/bin/python3
"""A peer address that leads back to the host itself, as an address translator would.

usage: relay_peer.py CONTENT_FILE PIECE_LENGTH INFO_HASH ADDRESS PORT TRACKER_URL PORT_FILE

It announces ADDRESS:PORT to the (HTTP) tracker, prints "ready", and relays each connection it
accepts ("connection", then "closed" when either side ends it) to 127.0.0.1 at the port that
PORT_FILE names once it exists (the host's peer port).
"""
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wire_peer import Seeder, say  # noqa: E402

peer = Seeder(sys.argv[1:7], b"-XX0003-")
port_file = sys.argv[7]


def target_port():
    for _ in range(200):
        if os.path.exists(port_file):
            with open(port_file) as f:
                text = f.read().strip()
            if text:
                return int(text)
        time.sleep(0.05)
    raise SystemExit("no port to relay to")


def pipe(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn):
    say("connection")
    other = socket.create_connection(("127.0.0.1", target_port()), timeout=5)
    other.settimeout(None)
    back = threading.Thread(target=pipe, args=(other, conn), daemon=True)
    back.start()
    pipe(conn, other)
    back.join(5)
    other.close()
    say("closed")


peer.run(serve)
