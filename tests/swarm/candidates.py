#!/usr/bin/python3
"""Kelvara finding and keeping its peers: libtorrent seeders that never dial, listed by a
tracker stand-in that records every announce (HTTP and UDP on one port).

usage: candidates.py KELVARA SCENARIO

Scenarios:
  same_address  four seeders on one address (different ports) behind a stale entry on that
                address: all four deliver; the download's completion reaches the tracker once
                as "completed", and the shutdown as "stopped" without holding the exit up.
  late_seeder   the only seeder is down at the first connect and starts once that dial has
                failed: the retry finds it (UDP tracker, which hears "completed" too).

(A seeder the tracker learns of after the first announce is found by the announce a minute
later: tests/tracker/tracker_list_test.cpp, on the pump's clock.)
"""
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
from swarm import Failure, free_port, storage_of, wait  # noqa: E402


class Tracker:
    """Answers every announce, HTTP or UDP, with `peers` (a list of (address, port)) and
    `interval`, and records each one as (time, protocol, event)."""

    def __init__(self, port, interval=60):
        self.port, self.interval, self.peers, self.announces = port, interval, [], []
        self.lock = threading.Lock()
        tracker = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                tracker.record("http", query.get("event", [""])[0], self.path)
                body = b"d8:intervali%de5:peers%d:%se" % (
                    tracker.interval, 6 * len(tracker.peers), tracker.compact())
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", port))
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        threading.Thread(target=self.serve_udp, daemon=True).start()

    def compact(self):
        return b"".join(socket.inet_aton(a) + struct.pack(">H", p) for a, p in self.peers)

    def record(self, protocol, event, what):
        with self.lock:
            self.announces.append((time.time(), protocol, event, what))

    def serve_udp(self):
        events = {0: "", 1: "completed", 2: "started", 3: "stopped"}
        while True:
            try:
                data, sender = self.udp.recvfrom(2048)
            except OSError:
                return
            if len(data) == 16 and struct.unpack(">I", data[8:12])[0] == 0:
                self.udp.sendto(struct.pack(">II", 0, struct.unpack(">I", data[12:16])[0]) +
                                b"\x11" * 8, sender)
            elif len(data) >= 98 and struct.unpack(">I", data[8:12])[0] == 1:
                event = events.get(struct.unpack(">I", data[80:84])[0], "?")
                self.record("udp", event, data.hex())
                self.udp.sendto(struct.pack(">IIIII", 1, struct.unpack(">I", data[12:16])[0],
                                            self.interval, 0, len(self.peers)) + self.compact(),
                                sender)

    def events(self, protocol):
        with self.lock:
            return [e for _, p, e, _ in self.announces if p == protocol]

    def close(self):
        self.http.shutdown()
        self.http.server_close()
        self.udp.close()


class Candidates(swarm.Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        self.stand_in = Tracker(self.tracker_port)

    def close(self):
        self.stand_in.close()
        super().close()

    def quiet_seeder(self, torrent, address, port, log, extra=()):
        """A seeder that tells no tracker about itself, so that it never dials Kelvara. Ready
        once its torrent is started: before that libtorrent resets every connection, and a
        seeder dialled in that half second waits out Kelvara's retry delay while the others
        deliver the whole download."""
        self.start([swarm.PYTHON, swarm.SEEDER, torrent, self.path("src"), address, str(port),
                    "--seconds", "150", "--no-announce", "--no-pex", "--uploaded",
                    "--ready-when-seeding", *extra], log)
        wait(lambda: "ready" in self.log(log), 10, log + " ready")

    def downloaded(self, root, name, seconds):
        tmp = self.path("kelvara-tmp")
        wait(lambda: swarm.same_tree(root, os.path.join(storage_of(tmp), name)), seconds,
             "the download", self)

    def stop_kelvara(self):
        """SIGTERM; returns how long the exit took."""
        started = time.time()
        self.host.send_signal(signal.SIGTERM)
        self.host.wait(timeout=10)
        return time.time() - started


taken = set()


def port_for(address):
    """A port free on ADDRESS, never handed out before in this run: free_port() looks at
    127.0.0.1 only, so it names the same port again while nothing binds it there."""
    port = free_port()
    while True:
        if port not in taken:
            try:
                with socket.socket() as probe:
                    probe.bind((address, port))
                taken.add(port)
                return port
            except OSError:
                pass
        port += 1


def expect_events(s, protocol, want):
    got = s.stand_in.events(protocol)
    if [e for e in got if e] != want or not got or got[0]:
        raise Failure(f"{protocol} announces carried the events {got}, wanted first none, "
                      f"then {want}")


def scenario_same_address(s):
    root = s.content("clip.bin", {"clip.bin": 3_000_000})
    torrent = s.make_torrent(root)
    for k in range(4):
        # Slow enough that one seeder alone would take 20 s.
        port = port_for("127.0.0.11")
        s.quiet_seeder(torrent, "127.0.0.11", port, f"seeder-{k}.log", ["--rate", "150000"])
        s.stand_in.peers.append(("127.0.0.11", port))
    # Listed first, and nobody listens on it.
    s.stand_in.peers.insert(0, ("127.0.0.11", port_for("127.0.0.11")))
    started = time.time()
    s.run_kelvara(torrent)
    s.downloaded(root, "clip.bin", 60)
    print(f"same_address: downloaded from four seeders on one address in "
          f"{time.time() - started:.1f} s")
    idle = [k for k in range(4) if "uploaded" not in s.log(f"seeder-{k}.log")]
    if idle:
        raise Failure(f"seeders {idle} delivered nothing")
    wait(lambda: "completed" in s.stand_in.events("http"), 10, "the completed event", s)
    took = s.stop_kelvara()
    print(f"same_address: exit after SIGTERM in {took:.2f} s")
    expect_events(s, "http", ["completed", "stopped"])
    if took > 3:
        raise Failure(f"the exit took {took:.1f} s")
    first = s.stand_in.announces[0][3]
    if "&uploaded=0&downloaded=0&left=3000000&compact=1" not in first or "event" in first:
        raise Failure(f"the first announce changed: {first}")


def scenario_late_seeder(s):
    root = s.content("clip.bin", {"clip.bin": 1_500_000})
    torrent = s.make_torrent(root, scheme="udp")
    port = port_for("127.0.0.12")
    s.stand_in.peers = [("127.0.0.12", port)]
    s.run_kelvara(torrent)
    wait(lambda: re.search(r"^127\.0\.0\.12: ", s.log("kelvara.log"), re.M), 20,
         "the first connect to fail", s)
    s.quiet_seeder(torrent, "127.0.0.12", port, "seeder.log")
    s.downloaded(root, "clip.bin", 60)
    tries = s.log("kelvara.log").count("connecting to 127.0.0.12")
    print(f"late_seeder: downloaded after {tries} connects")
    wait(lambda: "completed" in s.stand_in.events("udp"), 10, "the completed event", s)
    s.stop_kelvara()
    expect_events(s, "udp", ["completed", "stopped"])


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(swarm.run(Candidates, SCENARIOS))
