#!/usr/bin/python3
"""Kelvara and IPv6 peers on loopback (::1), with the swarm tests' helpers.

usage: ipv6.py KELVARA SCENARIO

Scenarios:
  xpe      a magnet link's x.pe peers: a libtorrent seeder at 127.0.0.11 named "x.pe=IP:PORT",
           then one on [::1] named "x.pe=[::1]:PORT" (brackets percent-encoded, as links carry
           them); neither seeder announces or dials, so only the link can lead to it.
  peers6   a tracker stand-in answers its peers as BEP 7's "peers6" only: Kelvara downloads from
           a libtorrent seeder on [::1], then a libtorrent leecher on ::1 that knows nothing but
           Kelvara's port dials [::1]:PORT (the dual-stack acceptor) and downloads from it.
"""
import http.server
import os
import socket
import struct
import sys
import threading
import urllib.parse

from swarm import (PYTHON, SEEDER, Failure, Swarm, free_port, info_hash, listening_port, run,
                   same_tree, storage_of, wait)


def loopback6_port():
    """A port above the ephemeral range that is free on ::1."""
    for port in range(61000 + (os.getpid() * 7) % 3000, 65000):
        s = socket.socket(socket.AF_INET6)
        try:
            s.bind(("::1", port))
            return port
        except OSError:
            pass
        finally:
            s.close()
    raise Failure("no free port on ::1")


def require_ipv6():
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError as e:
        raise Failure(f"no ::1 here ({e}): run inside a network namespace with lo up")


class PeersSixTracker(http.server.BaseHTTPRequestHandler):
    """Answers every announce with the IPv6 peers of the server's `peers6` list (compact, 18
    bytes each) and no IPv4 peer; keeps the ports announced in the server's `announced`."""

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "port" in query:
            self.server.announced.append(int(query["port"][0]))
        six = b"".join(socket.inet_pton(socket.AF_INET6, a) + struct.pack(">H", p)
                       for a, p in self.server.peers6)
        body = b"d8:intervali5e5:peers0:6:peers6%d:%se" % (len(six), six)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tracker_stand_in(s, peers6):
    server = http.server.HTTPServer(("127.0.0.1", s.tracker_port), PeersSixTracker)
    server.peers6 = peers6
    server.announced = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_host(s):
    s.host.terminate()
    s.host.wait(timeout=10)
    s.host = None


def scenario_xpe(s):
    require_ipv6()
    root = s.content("clip.bin", {"clip.bin": 1_500_000 + 11})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    # Dialled at once: a seeder still starting would refuse the only try the link gives.
    quiet = ["--no-announce", "--ready-when-seeding"]
    port4 = s.seeder(torrent, "127.0.0.11", extra=quiet)
    port6 = s.seeder(torrent, "::1", port=loopback6_port(), extra=quiet, log="seeder-v6.log")
    for name, pe, shown in (("v4", f"127.0.0.11:{port4}", "connecting to 127.0.0.11"),
                            ("v6", f"%5B::1%5D:{port6}", "connecting to ::1")):
        tmp = s.run_kelvara(f"magnet:?xt=urn:btih:{h}&dn=clip.bin&x.pe={pe}", name=name)
        wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60,
             f"the download from the {name} seeder named by x.pe", s)
        log = s.log(name + ".log")
        if shown not in log or "metadata ok" not in log:
            raise Failure(f"no \"{shown}\" or \"metadata ok\" line in {name}.log")
        stop_host(s)


def scenario_peers6(s):
    require_ipv6()
    root = s.content("clip.bin", {"clip.bin": 2_000_000 + 5})
    torrent = s.make_torrent(root)
    seeder_port = s.seeder(torrent, "::1", port=loopback6_port(),
                           extra=["--no-announce", "--ready-when-seeding"])
    tracker = tracker_stand_in(s, [("::1", seeder_port)])
    try:
        tmp = s.run_kelvara(torrent)
        wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60,
             "the download from the seeder listed in peers6", s)
        if "connecting to ::1" not in s.log("kelvara.log"):
            raise Failure("no \"connecting to ::1\" line")
        # The seeder goes: the leecher below can get the content from Kelvara alone.
        seeder = [p for p in s.processes if SEEDER in p.args][0]
        seeder.terminate()
        seeder.wait(timeout=10)
        port = listening_port(s.host.pid)
        if not port or port not in tracker.announced:
            raise Failure(f"peer port {port} not among the announced {tracker.announced}")
        listens = [l for l in os.popen("ss -ltnH").read().splitlines() if f":{port} " in l]
        if not any(l.split()[3] == f"*:{port}" for l in listens):
            raise Failure(f"the peer port is no dual-stack socket: {listens}")
        os.makedirs(s.path("lt-leech"))
        s.start([PYTHON, SEEDER, torrent, s.path("lt-leech"), "::1", str(loopback6_port()),
                 "--leech", "--no-announce", "--peer", f"[::1]:{port}", "--seconds", "100"],
                "lt-leech.log")
        wait(lambda: same_tree(root, s.path("lt-leech", "clip.bin")), 60,
             "the libtorrent leecher on ::1", s)
    finally:
        tracker.shutdown()


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(run(Swarm, SCENARIOS))
