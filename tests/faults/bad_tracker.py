#!/usr/bin/python3
"""Trackers that do everything but answer properly, each on its own loopback port.

usage: bad_tracker.py ADDRESS KIND:PORT[:PEERS]...

PEERS is a comma-separated list of ADDRESS:PORT that the kinds below which list peers add.

HTTP (TCP) kinds, for every connection:
  silent     accepts, reads the request, never answers, never closes (says how many it holds
             at once whenever that is a new high)
  list       answers at once with PEERS
  late       answers with PEERS two seconds after the request
  selfpeers  answers with the announcing host itself as a peer: 127.0.0.1 and 127.0.0.2 with
             its HTTP port 5700 and with the peer port of its announce, and with addresses no
             peer can have (0.0.0.0, multicast, broadcast, port 0), then PEERS
  junk       answers a body of almost 1 MiB: 174,000 addresses in 10.0.0.0/8 before PEERS
  garbage    answers binary noise without a header end, then closes
  html       answers "500 Internal Server Error" with an HTML page
  truncated  promises a 500-byte body, sends 8 bytes of it and closes
  endless    a header without Content-Length, then bytes without end until the client goes
  deadpeers  a proper answer whose peers (127.0.0.41-43) listen nowhere
UDP kinds, for every datagram:
  usilent    reads it and never answers
  ugarbage   answers noise: a short datagram, one with a transaction id nobody used, one too
             long for any buffer, an unknown action, then an error message "no such torrent"
  uloop      answers everything, the announce requests too, with a new connect response
  uforge     answers a connect request from another socket of its own (the right id, the wrong
             sender) and with announce responses whose ids are guesses (0-7, as torrent indexes
             would be) that list 127.0.0.99:1; then, properly, an announce that lists PEERS

Prints "ready" once every port listens, and one line per answer ("KIND: ...").
"""
import os
import re
import socket
import struct
import sys
import threading
import time

address = sys.argv[1]
kinds = [k.split(":", 2) + [""] * (3 - len(k.split(":", 2))) for k in sys.argv[2:]]
lock = threading.Lock()
holding = {"now": 0, "most": 0}


def compact(text):
    out = b""
    for entry in filter(None, text.split(",")):
        host, port = entry.rsplit(":", 1)
        out += socket.inet_aton(host) + struct.pack(">H", int(port))
    return out


def peers_answer(peers):
    return b"HTTP/1.0 200 OK\r\n\r\nd8:intervali1800e5:peers%d:%se" % (len(peers), peers)


def say(text):
    with lock:
        print(text, flush=True)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def http(kind, conn, peers):
    try:
        request = read_request(conn)
        if kind == "silent":
            with lock:
                holding["now"] += 1
                if holding["now"] > holding["most"]:
                    holding["most"] = holding["now"]
                    print(f"silent: {holding['most']} at once", flush=True)
            try:
                while conn.recv(4096):
                    pass
            finally:
                with lock:
                    holding["now"] -= 1
            say("silent: the client went away")
            return
        if kind == "list":
            conn.sendall(peers_answer(compact(peers)))
        elif kind == "late":
            time.sleep(2)
            conn.sendall(peers_answer(compact(peers)))
        elif kind == "selfpeers":
            port = int(re.search(rb"[?&]port=(\d+)", request).group(1))
            own = ",".join([f"127.0.0.1:5700", f"127.0.0.1:{port}", f"127.0.0.2:5700",
                            f"127.0.0.2:{port}", "0.0.0.0:6881", "224.0.0.1:6881",
                            "255.255.255.255:6881", "127.0.0.60:0"])
            conn.sendall(peers_answer(compact(own) + compact(peers)))
        elif kind == "junk":
            junk = b"".join(struct.pack(">IH", 0x0a000000 + i, 6881) for i in range(1, 174001))
            conn.sendall(peers_answer(junk + compact(peers)))
        if kind == "garbage":
            conn.sendall(os.urandom(3000).replace(b"\r\n\r\n", b"...."))
        elif kind == "html":
            page = b"<html><body><h1>500 Internal Server Error</h1></body></html>"
            conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(page), page))
        elif kind == "truncated":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\nd5:peers")
        elif kind == "endless":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
            try:
                while True:
                    conn.sendall(b"x" * 65536)
            except OSError:
                say("endless: the client went away")
                return
        elif kind == "deadpeers":
            peers = b"".join(socket.inet_aton(f"127.0.0.{i}") + struct.pack(">H", 9)
                             for i in (41, 42, 43))
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nd8:intervali1800e5:peers18:" + peers + b"e")
        say(f"{kind}: answered")
    except OSError:
        pass
    finally:
        conn.close()


def serve_tcp(kind, listener, peers):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=http, args=(kind, conn, peers), daemon=True).start()


def serve_udp(kind, s, peers):
    loops = 0
    while True:
        data, sender = s.recvfrom(65536)
        if kind == "usilent" or len(data) < 16:
            continue
        # Connect requests carry the transaction id at 12, announce requests at 12 as well.
        tid = data[12:16]
        if kind == "uforge":
            if len(data) == 16:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                    other.bind((address, 0))
                    other.sendto(struct.pack(">I", 0) + tid + os.urandom(8), sender)
                for guess in range(8):
                    s.sendto(struct.pack(">I", 1) + struct.pack("<I", guess) + bytes(12) +
                             compact("127.0.0.99:1"), sender)
                say("uforge: forged answers sent")
                time.sleep(0.5)
                s.sendto(struct.pack(">I", 0) + tid + os.urandom(8), sender)
            else:
                s.sendto(struct.pack(">I", 1) + tid + bytes(12) + compact(peers), sender)
                say("uforge: answered")
            continue
        if kind == "uloop":
            loops += 1
            s.sendto(struct.pack(">I", 0) + tid + os.urandom(8), sender)
            if loops in (1, 10, 100, 1000, 10000):
                say(f"uloop: {loops} connect responses sent")
            continue
        for answer in (b"\0\0\0\0" + tid[:2],                        # short
                       struct.pack(">I", 0) + b"\xff\xff\xff\xff" + os.urandom(8),  # stray id
                       struct.pack(">I", 1) + tid + os.urandom(4000),  # too long
                       struct.pack(">I", 9) + tid + os.urandom(30),    # no such action
                       struct.pack(">I", 3) + tid + b"no such torrent"):
            s.sendto(answer, sender)
        say("ugarbage: answered")


for kind, port, peers in kinds:
    if kind.startswith("u"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, int(port)))
        threading.Thread(target=serve_udp, args=(kind, s, peers), daemon=True).start()
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(64)
        threading.Thread(target=serve_tcp, args=(kind, listener, peers), daemon=True).start()
say("ready")
threading.Event().wait()
