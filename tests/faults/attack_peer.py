#!/usr/bin/python3
"""Peers that attack the peer that dials them, and a flood of connections that announce more
than they send.

usage: attack_peer.py MODE INFO_HASH ADDRESS PORT [ARG]

  pex           listens on ADDRESS:PORT; to every peer that connects: a handshake, an
                extended handshake naming ut_pex, then one ut_pex message whose "added" lists
                ARG (ADDRESS:PORT,...) and "self" (the dialling host itself, learnt from its
                connection: its address with the HTTP port 5700)
  liar-garbage  listens; its extended handshake says metadata_size ARG and offers ut_metadata;
                every metadata request is answered with a block of noise of that size's length
  liar-silent   the same, but no request is ever answered
  flood         dials ADDRESS:PORT ARG times; each connection sends a handshake for INFO_HASH and
                a 5-byte message head announcing 1 MiB of extended payload, then 100 bytes of
                it, and holds the connection open; then counts the connections the host
                answered with its handshake, and those it closed

Prints "ready" once it listens (or once every connection of the flood is made) and one line per
event ("pex sent to ...", "metadata request N answered", "flooding N", and for the flood
"flood: A answered, C of them closed since, R refused" whenever one of them changes).
"""
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time

mode, info_hash, address, port = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3], \
    int(sys.argv[4])
arg = sys.argv[5] if len(sys.argv) > 5 else ""
peer_id = b"-XA0001-" + os.urandom(6).hex().encode()
lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def bstr(b):
    return str(len(b)).encode() + b":" + b


def extended(ext_id, body):
    return struct.pack(">IBB", 2 + len(body), 20, ext_id) + body


def compact(text):
    out = b""
    for entry in filter(None, text.split(",")):
        host, p = entry.rsplit(":", 1)
        out += socket.inet_aton(host) + struct.pack(">H", int(p))
    return out


def handshake():
    return b"\x13BitTorrent protocol" + bytes([0, 0, 0, 0, 0, 0x10, 0, 0]) + info_hash + peer_id


def messages(conn):
    """(id, payload) of each message that arrives; keep-alives are skipped."""
    while True:
        (length,) = struct.unpack(">I", read_exact(conn, 4))
        if length:
            body = read_exact(conn, length)
            yield body[0], body[1:]


def serve(conn, dialler):
    read_exact(conn, 68)
    conn.sendall(handshake())
    if mode == "pex":
        conn.sendall(extended(0, b"d1:md6:ut_pexi1eee"))
        added = compact(arg) + socket.inet_aton(dialler) + struct.pack(">H", 5700)
        # The dialler's ids: ut_pex is 1 in its own extended handshake.
        conn.sendall(extended(1, b"d5:added" + bstr(added) + b"e"))
        say(f"pex sent to {dialler}")
        for _ in messages(conn):
            pass
        return
    size = int(arg)
    conn.sendall(extended(0, b"d1:md11:ut_metadatai3ee13:metadata_sizei%de4:reqqi50ee" % size))
    their_metadata_id = None
    for ident, payload in messages(conn):
        if ident != 20:
            continue
        if payload[0] == 0:  # their extended handshake: their id for ut_metadata
            at = payload.find(b"11:ut_metadatai")
            if at >= 0:
                their_metadata_id = int(payload[at + 15:payload.index(b"e", at + 15)])
            continue
        if payload[0] != 3 or b"msg_typei0e" not in payload:
            continue
        piece = int(payload[payload.index(b"5:piecei") + 8:].split(b"e", 1)[0])
        if mode == "liar-silent":
            say(f"metadata request {piece} held")
            continue
        n = max(0, min(16384, size - piece * 16384))
        conn.sendall(extended(their_metadata_id or 2, b"d8:msg_typei1e5:piecei%de10:total_sizei%dee"
                              % (piece, size) + os.urandom(n)))
        say(f"metadata request {piece} answered")


def listen():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    say("ready")
    while True:
        conn, (dialler, _) = listener.accept()

        def run(c=conn, d=dialler):
            try:
                serve(c, d)
            except (EOFError, OSError):
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


def flood():
    # A descriptor per connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    head = struct.pack(">IB", 1 << 20, 20) + b"\x01d5:added" + b"x" * 91
    for i in range(int(arg)):
        c = socket.socket()
        # Generous: on busy CPUs a connect may wait for the host's listen queue for a while.
        c.settimeout(60)
        # A loopback address of its own per hundred: the connections look like many hosts.
        c.bind((f"127.0.{100 + i // 100}.{1 + i % 100}", 0))
        c.connect((address, port))
        c.sendall(handshake() + head)
        c.setblocking(False)
        held.append(c)
    say(f"flooding {len(held)}")
    say("ready")
    # What the host does with each connection: its handshake back (taken: the head that came
    # with ours is read with it), or the connection closed (dropped later, or refused first).
    events = selectors.DefaultSelector()
    got = {}
    for c in held:
        events.register(c, selectors.EVENT_READ)
        got[c] = 0
    answered = closed = refused = 0
    told = None
    while True:
        for key, _ in events.select(1):
            c = key.fileobj
            try:
                chunk = c.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                closed, refused = (closed + 1, refused) if got[c] >= 68 else (closed, refused + 1)
                events.unregister(c)
                c.close()
                continue
            if got[c] < 68 <= got[c] + len(chunk):
                answered += 1
            got[c] = min(got[c] + len(chunk), 68)
        if (answered, closed, refused) != told:
            told = (answered, closed, refused)
            say(f"flood: {answered} answered, {closed} of them closed since, {refused} refused")


if mode == "flood":
    flood()
else:
    listen()
