#!/usr/bin/python3
"""Trackers that do everything but answer properly, each on its own loopback port.

usage: bad_tracker.py ADDRESS KIND:PORT...

HTTP (TCP) kinds, for every connection:
  silent     accepts, reads the request, never answers, never closes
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

Prints "ready" once every port listens, and one line per answer ("KIND: ...").
"""
import os
import socket
import struct
import sys
import threading

address = sys.argv[1]
kinds = [k.split(":") for k in sys.argv[2:]]
lock = threading.Lock()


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


def http(kind, conn):
    try:
        read_request(conn)
        if kind == "silent":
            say("silent: holding a connection")
            while conn.recv(4096):
                pass
            say("silent: the client went away")
            return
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


def serve_tcp(kind, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=http, args=(kind, conn), daemon=True).start()


def serve_udp(kind, s):
    loops = 0
    while True:
        data, sender = s.recvfrom(65536)
        if kind == "usilent" or len(data) < 16:
            continue
        # Connect requests carry the transaction id at 12, announce requests at 12 as well.
        tid = data[12:16]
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


for kind, port in kinds:
    if kind.startswith("u"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, int(port)))
        threading.Thread(target=serve_udp, args=(kind, s), daemon=True).start()
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, int(port)))
        listener.listen(8)
        threading.Thread(target=serve_tcp, args=(kind, listener), daemon=True).start()
say("ready")
threading.Event().wait()
