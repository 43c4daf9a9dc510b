#!/usr/bin/python3
"""Kelvara as a peer among others on loopback: serving a transmission leecher and a peer that
asks too much at once, cutting off a peer that sends junk, and leaving a connection to itself.

usage: citizen.py KELVARA SCENARIO

Scenarios: transmission, transmission_seeder, queue, liar, self. Everything runs on loopback addresses of its own, with
everything that would leave the machine off, bounded waits, and everything started stopped at
the end (swarm.py's Swarm).
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from swarm import (Failure, Swarm, free_port, info_hash, listening_port, run,  # noqa: E402
                   same_tree, storage_of, torrent_status, wait)
from harness import stop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def seeded_kelvara(s, root, torrent, options=()):
    """Kelvara with the whole content in its storage already, alone as a seeder."""
    tmp = s.path("kelvara-tmp")
    os.makedirs(storage_of(tmp), mode=0o700)
    shutil.copy(root, os.path.join(storage_of(tmp), os.path.basename(root)))
    s.run_kelvara(torrent, tmp=tmp, options=options)
    return tmp


def scrape(s, h):
    """The tracker's (complete, incomplete) counts for the info hash."""
    query = urllib.parse.quote(bytes.fromhex(h))
    url = f"http://127.0.0.1:{s.tracker_port}/scrape?info_hash={query}"
    with urllib.request.urlopen(url, timeout=2) as r:
        body = r.read()
    counts = []
    for key in (b"8:completei", b"10:incompletei"):
        at = body.find(key)
        counts.append(int(body[at + len(key):body.index(b"e", at + len(key))]) if at >= 0 else 0)
    return tuple(counts)


def transmission_daemon(s, name, address, downloads):
    """A transmission-daemon on ADDRESS keeping its data in DOWNLOADS (config and log under
    NAME); returns its RPC endpoint for transmission-remote."""
    config = s.path(name + "-config")
    os.makedirs(config)
    os.makedirs(downloads, exist_ok=True)
    # (free_port finds the same port until someone binds it.)
    rpc = free_port()
    peer_port = next(p for p in range(rpc + 1, 65000) if p != s.tracker_port)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({
            "dht-enabled": False, "lpd-enabled": False, "utp-enabled": False,
            "pex-enabled": False, "port-forwarding-enabled": False, "encryption": 0,
            "peer-port": peer_port, "peer-port-random-on-start": False,
            "bind-address-ipv4": address, "rpc-enabled": True,
            "rpc-bind-address": "127.0.0.1", "rpc-port": rpc,
            "rpc-authentication-required": False, "rpc-whitelist-enabled": False,
            "rpc-host-whitelist-enabled": False, "download-dir": downloads,
            "incomplete-dir-enabled": False, "start-added-torrents": True,
            "ratio-limit-enabled": False, "message-level": 2,
        }, f)
    s.start(["transmission-daemon", "-f", "-g", config], name + ".log")
    return f"127.0.0.1:{rpc}"


def transmission_leecher(s, size, options=()):
    """A transmission leecher gets the whole torrent from a Kelvara seeding alone (with the
    host's OPTIONS)."""
    root = s.content("clip.bin", {"clip.bin": size})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    downloads = s.path("tr-downloads")
    rpc = transmission_daemon(s, "transmission", "127.0.0.1", downloads)

    def added():
        return subprocess.run(["transmission-remote", rpc, "-a", torrent],
                              capture_output=True).returncode == 0

    wait(added, 15, "transmission's RPC")
    # Transmission drops loopback peers that trackers name: Kelvara must dial it, so it must
    # have announced before Kelvara asks the tracker.
    wait(lambda: scrape(s, h)[1] >= 1, 20, "transmission's announce")
    started = time.time()
    seeded_kelvara(s, root, torrent, options)
    wait(lambda: same_tree(root, os.path.join(downloads, "clip.bin")), 90,
         "the transmission leecher", s)
    log = s.log("kelvara.log")
    if "requests beyond a queue" in log:
        raise Failure("the leecher was dropped for its requests")
    print(f"transmission: the leecher got {size} bytes {time.time() - started:.1f} s after "
          f"Kelvara started ({' '.join(options) or 'no options'})")


def scenario_transmission(s):
    """Transmission asks for no more per second than the queue its peer told it: with a queue
    of 1024 on loopback, 32 MB take seconds (told none, it asked for 1.4 MB/s)."""
    transmission_leecher(s, 32_000_000 + 321)



def transmission_seeder(s, root, torrent, name, address):
    """A transmission-daemon on ADDRESS seeding ROOT (its data in place, checked by it), once
    it has announced itself complete to the tracker; its process."""
    downloads = s.path(name + "-data")
    os.makedirs(downloads)
    os.link(root, os.path.join(downloads, os.path.basename(root)))
    rpc = transmission_daemon(s, name, address, downloads)
    daemon = s.processes[-1]

    def added():
        return subprocess.run(["transmission-remote", rpc, "-a", torrent],
                              capture_output=True).returncode == 0

    wait(added, 15, "transmission's RPC")
    wait(lambda: scrape(s, info_hash(torrent))[0] >= 1, 30, "transmission's announce as a seeder")
    return daemon


def scenario_transmission_seeder(s):
    """Kelvara downloads 32 MB from a transmission seeder alone, from the .torrent and from a
    magnet link. Transmission answers its requests in batches, half a second apart, as many as
    are queued (up to the 512 it announces): a leecher that keeps a few requests there gets a
    few blocks a batch (16 took a minute). Transmission remembers an address whose peer
    completed as a seed and closes its next connection: each download has a seeder (and a
    torrent) of its own."""
    size = 32_000_000 + 123
    # A torrent of each download's own, so that the tracker names only its own seeder.
    roots = {what: s.content(f"{what}.bin", {f"{what}.bin": size}) for what in ("torrent", "magnet")}
    torrents = {what: s.make_torrent(root, piece_log=16) for what, root in roots.items()}
    s.tracker([info_hash(t) for t in torrents.values()])
    tr = urllib.parse.quote(f"http://127.0.0.1:{s.tracker_port}/announce", safe="")
    h = info_hash(torrents["magnet"])
    for what, source, address in (("torrent", torrents["torrent"], "127.0.0.11"),
                                  ("magnet", f"magnet:?xt=urn:btih:{h}&tr={tr}", "127.0.0.12")):
        root, torrent = roots[what], torrents[what]
        seeder = transmission_seeder(s, root, torrent, f"tr-seeder-{what}", address)
        started = time.time()
        tmp = s.run_kelvara(source, name=f"kelvara-{what}")
        # Transmission's first unchoke comes with its next choke round (10 s apart), then
        # 32 MB take a few seconds.
        wait(lambda: same_tree(root, os.path.join(storage_of(tmp), os.path.basename(root))), 55,
             f"the download from transmission ({what})", s)
        print(f"transmission_seeder: {size} bytes from the {what} in "
              f"{time.time() - started:.1f} s")
        for p in (s.host, seeder):
            stop(p)
            s.processes.remove(p)
        s.host = None


class WirePeer:
    """A hand-driven peer connection to Kelvara from ADDRESS: handshake, extended handshake,
    interest, and the messages that come back."""

    def __init__(self, address, port, h):
        self.c = socket.create_connection(("127.0.0.1", port), timeout=5,
                                          source_address=(address, 0))
        reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
        self.c.sendall(b"\x13BitTorrent protocol" + reserved + bytes.fromhex(h) +
                       b"-XX0004-" + os.urandom(6).hex().encode())
        self.read(68)
        self.c.sendall(self.message(20, b"\0d1:md11:ut_metadatai3eee") + self.message(2))
        self.reqq = None
        while self.reqq is None or not self.unchoked:
            self.next()

    unchoked = False

    @staticmethod
    def message(msg_id, payload=b""):
        return struct.pack(">IB", 1 + len(payload), msg_id) + payload

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.c.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def next(self):
        """The next message's (id, payload); notes the queue length and the unchoke."""
        (length,) = struct.unpack(">I", self.read(4))
        body = self.read(length) if length else b"\xff"
        if body[0] == 1:
            self.unchoked = True
        if body[0] == 20 and body[1] == 0:
            found = re.search(rb"4:reqqi(\d+)e", body)
            self.reqq = int(found.group(1)) if found else 0
        return body[0], body[1:]

    def answers(self, quiet=2.0):
        """How many piece messages come before QUIET seconds without one; None if the
        connection ends."""
        self.c.settimeout(quiet)
        count = 0
        try:
            while True:
                if self.next()[0] == 7:
                    count += 1
        except socket.timeout:
            return count
        except (EOFError, ConnectionResetError):
            return None
        finally:
            self.c.settimeout(5)


def scenario_queue(s):
    """A peer that asks twice the queue Kelvara told it in one go gets the queue's worth of
    answers and stays; one that asks more than four times as much is let go."""
    root = s.content("clip.bin", {"clip.bin": 1_000_000})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    seeded_kelvara(s, root, torrent)
    port = []
    wait(lambda: port.append(listening_port(s.host.pid)) or port[-1], 20, "kelvara's peer port", s)
    wait(lambda: "pieces downloaded (100%)" in s.log("kelvara.log"), 20, "the check", s)

    def burst(count):
        return b"".join(WirePeer.message(6, struct.pack(">III", i % 15, i % 1000, 1))
                        for i in range(count))

    twice = WirePeer("127.0.0.41", port[-1], h)
    if twice.reqq != 1024:
        raise Failure(f"Kelvara told a queue of {twice.reqq}, not 1024")
    twice.c.sendall(burst(2 * twice.reqq))
    answered = twice.answers()
    if answered is None or not twice.reqq <= answered < 2 * twice.reqq:
        raise Failure(f"{answered} answers to {2 * twice.reqq} requests, queue {twice.reqq}")
    twice.c.sendall(burst(1))
    if twice.answers() != 1:
        raise Failure("the peer that asked twice its queue is not served on")
    flood = WirePeer("127.0.0.42", port[-1], h)
    flood.c.sendall(burst(5 * flood.reqq))
    if flood.answers() is not None:
        raise Failure("the peer that asked five times its queue is still connected")
    wait(lambda: "127.0.0.42: 3073 requests beyond a queue of 1024" in s.log("kelvara.log"), 5,
         "the line for the flood", s)
    print(f"queue: {answered} answers to {2 * twice.reqq} requests")


def scenario_liar(s):
    """A peer that claims every piece and sends junk, beside an honest seeder limited to
    300 kB/s: the liar is cut off after a handful of failed pieces, never dialled again nor let
    in, and the download completes byte for byte; the honest seeder is never blamed."""
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 11})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    s.start([PYTHON, os.path.join(HERE, "liar_peer.py"), root, "65536", h, "127.0.0.13",
             str(free_port()), f"http://127.0.0.1:{s.tracker_port}/announce"], "liar.log")
    wait(lambda: "ready" in s.log("liar.log"), 10, "the liar")
    s.seeder(torrent, "127.0.0.11", extra=["--rate", "300000"])
    tmp = s.run_kelvara(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    log = s.log("kelvara.log")
    banned = [l for l in log.splitlines() if "banned" in l]
    if len(banned) != 1 or not banned[0].startswith("127.0.0.13: banned: "):
        raise Failure(f"not exactly the liar banned: {banned}")
    after = log.split(banned[0], 1)[1]
    # Every downloaded piece that failed its check came from the liar: the honest seeder's
    # pieces are good.
    status = torrent_status(h)
    failed = status and status["hash_failures"]
    print(f"liar: banned after {failed} failed pieces: {banned[0]}")
    if not status or status["bans"] != 1 or not 1 <= failed <= 8:
        raise Failure(f"{failed} pieces failed and {status and status['bans']} addresses were "
                      "banned: wanted one ban after at most 8")
    if "connecting to 127.0.0.13" in after:
        raise Failure("the liar was dialled again after its ban")
    # Dialling in, it is let go before a byte of an answer.
    port = listening_port(s.host.pid)
    with socket.create_connection(("127.0.0.1", port), timeout=5,
                                  source_address=("127.0.0.13", 0)) as c:
        c.sendall(b"\x13BitTorrent protocol" + bytes(8) + bytes.fromhex(h) + b"-XX0002-" +
                  bytes(12))
        c.settimeout(5)
        try:
            answer = c.recv(68)
        except ConnectionResetError:
            answer = b""
    if answer:
        raise Failure(f"the banned liar, dialling in, was answered: {answer[:20]!r}")


def scenario_self(s):
    """An address that leads back to Kelvara itself (through a relay, as an address translator
    would): the connection carries Kelvara's own peer id, ends at once, and that address is
    never dialled again."""
    root = s.content("clip.bin", {"clip.bin": 200_000})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    port_file = s.path("kelvara-port")
    relay_port = free_port()
    s.start([PYTHON, os.path.join(HERE, "relay_peer.py"), root, "65536", h, "127.0.0.50",
             str(relay_port), f"http://127.0.0.1:{s.tracker_port}/announce", port_file],
            "relay.log")
    wait(lambda: "ready" in s.log("relay.log"), 10, "the relay")
    s.run_kelvara(torrent)
    port = []
    wait(lambda: port.append(listening_port(s.host.pid)) or port[-1], 20, "kelvara's peer port", s)
    with open(port_file + ".new", "w") as f:
        f.write(str(port[-1]))
    os.rename(port_file + ".new", port_file)
    line = f"connected to this process itself at 127.0.0.50:{relay_port}; not dialled again"
    wait(lambda: line in s.log("kelvara.log"), 20, "the connection to itself to end", s)
    wait(lambda: "closed" in s.log("relay.log"), 5, "the relay to see the close", s)
    # Five rounds of the connect step, each of which would dial a candidate (the status line
    # comes with each), while the relay stays listed by the tracker.
    for _ in range(5):
        s.wait_line("kelvara.log", r"^\d+/\d+ connections", 10, "a round of the connect step")
    dials = s.log("kelvara.log").count("connecting to 127.0.0.50")
    connections = s.log("relay.log").count("connection")
    if dials != 1 or connections != 1:
        raise Failure(f"{dials} dials and {connections} connections to the relay, not 1")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(run(Swarm, SCENARIOS))
