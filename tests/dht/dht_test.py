#!/usr/bin/python3
"""Kelvara's DHT node among real libtorrent DHT nodes, on loopback in a network namespace.

usage: dht_test.py KELVARA SCENARIO

Four libtorrent sessions on 127.0.0.31..34 with the DHT on, each bootstrapped from the first
(lt_dht.py), are the network; Kelvara gets KELVARA_DHT_NODES=127.0.0.31:PORT and nothing
else. No torrent has a tracker. Scenarios:

  bare_hash   a libtorrent seeder (127.0.0.40) that only the DHT knows; Kelvara downloads from
              it with the bare info hash
  magnet      the same with a magnet link without "tr", the first node on 127.0.0.1 and named
              as "localhost:PORT" (a name looked up without blocking)
  seed        Kelvara seeds a .torrent; a libtorrent leecher (127.0.0.41) that knows only the
              DHT downloads it from Kelvara
  aria2_leech Kelvara seeds a .torrent; an aria2 leecher (127.0.0.42) with the bare info hash's
              magnet link and only a DHT node to start from finds it and downloads it
  late_nodes  Kelvara starts before any DHT node exists and still finds the seeder once they
              come up
  saved       a second run finds its routing table and node id from the first in
              $XDG_STATE_HOME/kelvara/dht.dat, with no bootstrap node at all
  off         KELVARA_DHT=off: no DHT socket, no "DHT" in the status line, and the bare hash
              says once on the error stream that it cannot find peers
  transmission_seed   a transmission seeder that only the DHT knows: Kelvara downloads from it
              with the bare info hash
  transmission_leech  Kelvara seeds a .torrent; a transmission leecher with the bare info hash's
              magnet link finds it through the DHT and downloads it

Transmission's DHT drops every node and peer on 127.0.0.0/8, so the transmission scenarios'
network lives on 10.77.0.0/24, made local on the namespace's loopback (swarm/clients_lib.py):
twelve nodes on 10.77.0.31..42 that know each other from the start (lt_dht.py --mesh;
transmission announces only once its table holds more than eight), transmission on 10.77.0.11,
bootstrapped from a dht.dat written into its configuration folder beforehand, which names them
all (the first eight it pings at once, the nodes of its dht.bootstrap file only slowly).

Nothing may leave loopback: the test re-executes itself in a network namespace of its own
(unshare -n, then lo up) and exits 77 (skipped) where that is not allowed.
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "swarm"))
import harness  # noqa: E402
from harness import (PYTHON, Failure, connects, free_port, info_hash, isolate,  # noqa: E402
                     same_tree, storage_of, wait)

LT_DHT = os.path.join(HERE, "lt_dht.py")
SKIP = 77
NODES = ["127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34"]


class Dht(harness.Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        self.port = free_port()
        self.node_addresses = NODES
        self.bootstrap = f"{NODES[0]}:{self.port}"
        self.state = self.path("state")
        self.runs = 0

    def nodes(self, extra=(), log="nodes.log"):
        args = [PYTHON, LT_DHT, "--seconds", "110"]
        for n in self.node_addresses:
            args += ["--node", f"{n}:{self.port}"]
        p = self.start(args + list(extra), log)
        wait(lambda: " ready" in self.log(log), 15, "the libtorrent DHT nodes")
        return p

    def fixture(self, size=1_500_000):
        root = self.content("clip.bin", {"clip.bin": size})
        torrent = self.path("clip.torrent")
        # No announce URL: no tracker knows this torrent.
        subprocess.run(["mktorrent", "-l", "16", "-o", torrent, root], check=True,
                       stdout=subprocess.DEVNULL)
        return root, torrent, info_hash(torrent)

    def seeded_network(self, torrent):
        p = self.nodes(["--seed", f"127.0.0.40:{free_port()}", torrent, self.path("src")])
        wait(lambda: "seed announced" in self.log("nodes.log"), 30, "the seeder's DHT announce")
        return p

    def start_host(self, source, nodes=None, dht=True, name=None):
        self.runs += 1
        name = name or f"kelvara{self.runs}"
        tmp = self.path(name + "-tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp + "/", XDG_STATE_HOME=self.state,
                   KELVARA_DHT_NODES=self.bootstrap if nodes is None else nodes)
        env.pop("KELVARA_DHT", None)
        if not dht:
            env["KELVARA_DHT"] = "off"
        self.host_log = name + ".log"
        self.host = self.start([self.kelvara, "--headless", source], self.host_log, env=env)
        return tmp

    def stop_host(self):
        self.host.send_signal(signal.SIGTERM)
        try:
            self.host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("kelvara did not end on SIGTERM")
        if self.host.returncode != 0:
            raise Failure(f"kelvara exited with {self.host.returncode}")

    def host_output(self):
        return self.log(self.host_log)

    def report(self):
        for log in sorted(os.listdir(self.dir)):
            if log.endswith(".log"):
                lines = [l for l in self.log_lines(log) if "dht_pkt" not in l]
                print(f"--- {log}")
                print("\n".join(lines[:25] + ["..."] + lines[-25:] if len(lines) > 50 else lines))


def dht_peers_found(s, h):
    return re.search(rf"^dht: \d+ peers? for {h} from ", s.host_output(), re.M)


def scenario_bare_hash(s, source=None):
    root, torrent, h = s.fixture()
    s.seeded_network(torrent)
    tmp = s.start_host(source(h) if source else h)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    log = s.host_output()
    if not dht_peers_found(s, h):
        raise Failure("no peers from the DHT in the log")
    if "connecting to 127.0.0.40" not in log:
        raise Failure("no connection to the seeder")
    wait(lambda: re.search(r"UP   DHT: \d+ nodes?$", s.host_output(), re.M), 5,
         "the DHT's node count after the status line", s)


def scenario_magnet(s):
    s.node_addresses = ["127.0.0.1"] + NODES[1:]
    s.bootstrap = f"localhost:{s.port}"
    scenario_bare_hash(s, lambda h: f"magnet:?xt=urn:btih:{h}&dn=clip.bin")
    if "metadata ok" not in s.host_output():
        raise Failure("no \"metadata ok\" line")


def scenario_seed(s):
    root, torrent, h = s.fixture(2_000_000)
    s.nodes()
    store = storage_of(s.path("seed-tmp"))
    os.makedirs(store, mode=0o700)
    os.link(root, os.path.join(store, "clip.bin"))
    s.start_host(torrent, name="seed")
    # The data verifies as it is read over HTTP (a piece not verified is not offered).
    url = f"http://127.0.0.1:5700/{h}/files/clip.bin"

    def read_all():
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return len(r.read()) == os.path.getsize(root)
        except OSError:
            return False

    wait(read_all, 20, "the seed's data over HTTP", s)
    wait(lambda: re.search(rf"^dht: lookup for {h}: \d+ peers?, announced to [1-9]",
                           s.host_output(), re.M), 30, "Kelvara's DHT announce", s)
    down = s.path("leech")
    os.makedirs(down)
    leech = [PYTHON, LT_DHT, "--bootstrap", s.bootstrap, "--leech", f"127.0.0.41:{free_port()}",
             torrent, down, "--seconds", "90"]
    s.start(leech, "leech.log")
    wait(lambda: "leech done" in s.log("leech.log"), 60, "the libtorrent leecher", s)
    if not same_tree(root, os.path.join(down, "clip.bin")):
        raise Failure("the leecher's file differs")
    # Nobody else has the data: Kelvara sent it all.
    if "peer accepted" not in s.host_output():
        raise Failure("the leecher never connected to Kelvara")


def seed_announced(s, root, torrent, h):
    """Kelvara seeding ROOT's torrent from complete storage, once it has announced itself to
    DHT nodes."""
    store = storage_of(s.path("seed-tmp"))
    os.makedirs(store, mode=0o700)
    os.link(root, os.path.join(store, "clip.bin"))
    s.start_host(torrent, name="seed")
    wait(lambda: re.search(rf"^dht: lookup for {h}: \d+ peers?, announced to [1-9]",
                           s.host_output(), re.M), 30, "Kelvara's DHT announce", s)


def scenario_aria2_leech(s):
    from clients_lib import Aria2
    root, torrent, h = s.fixture(2_000_000 + 9)
    s.nodes()
    seed_announced(s, root, torrent, h)
    c = Aria2(s, "127.0.0.42")
    down = s.path("aria2-down")
    os.makedirs(down)
    c.start(f"magnet:?xt=urn:btih:{h}", down, seed=False,
            dht=["--enable-dht=true", f"--dht-entry-point={s.bootstrap}",
                 f"--dht-listen-port={free_port()}", f"--dht-file-path={s.path('aria2-dht.dat')}"])
    wait(lambda: c.alive() or c.complete(), 90, "the aria2 leecher", s)
    if not same_tree(root, os.path.join(down, "clip.bin")):
        raise Failure("the aria2 leecher's file differs")
    if "peer accepted" not in s.host_output():
        raise Failure("the leecher never connected to Kelvara")


def scenario_late_nodes(s):
    root, torrent, h = s.fixture()
    tmp = s.start_host(h)
    wait(lambda: "dht: bootstrap from" in s.host_output(), 10, "Kelvara's first bootstrap", s)
    time.sleep(4)  # it has found nobody, and tries again (no line says so: a span)
    if "bootstrap done" in s.host_output():
        raise Failure("a bootstrap without any node said it was done")
    if "DHT: no nodes yet" not in s.host_output():
        raise Failure("the status line does not say that no DHT node is known yet")
    s.seeded_network(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 90, "the download", s)
    if not dht_peers_found(s, h):
        raise Failure("no peers from the DHT in the log")
    # Once there are nodes, the same bootstrap does say so.
    wait(lambda: "dht: bootstrap done" in s.host_output(), 30, "the bootstrap done", s)


def utp_answered_on_dht_port(s):
    """The DHT holds the peer port's datagrams, and answers a uTP connection request there with
    a reset (its connection id, the request's sequence number acknowledged), so that a uTP-first
    peer dials the TCP port at once."""
    port = int(re.search(r"^dht: node [0-9a-f]{40} on UDP port (\d+)", s.host_output(),
                         re.M).group(1))
    if not connects("127.0.0.1", port):
        raise Failure(f"the DHT's UDP port {port} is not the peer port")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(5)
        u.sendto(bytes([0x41, 0]) + struct.pack(">HIIIHH", 1234, 0, 0, 65536, 77, 0),
                 ("127.0.0.1", port))
        try:
            reply = u.recv(100)
        except OSError as e:
            raise Failure(f"no answer to a uTP connection request on the DHT's port: {e}")
    if len(reply) != 20 or reply[0] != 0x31 or struct.unpack(">H", reply[2:4])[0] != 1234 \
            or struct.unpack(">H", reply[18:20])[0] != 77:
        raise Failure(f"not a uTP reset for the request: {reply.hex()}")


def scenario_saved(s):
    s.nodes()
    h = "5eed" + "0" * 36
    s.start_host(h)
    wait(lambda: "dht: bootstrap done" in s.host_output(), 20, "the first run's bootstrap", s)
    first = re.search(r"^dht: node ([0-9a-f]{40}) on UDP port", s.host_output(), re.M).group(1)
    # The DHT socket is there to be counted (scenario off counts none).
    if udp_sockets(s.host.pid) == 0:
        raise Failure("no UDP socket of the DHT counted")
    utp_answered_on_dht_port(s)
    wait(lambda: re.search(r"DHT: [1-9]\d* nodes?$", s.host_output(), re.M), 20,
         "nodes in the routing table", s)
    s.stop_host()
    if not os.path.exists(os.path.join(s.state, "kelvara", "dht.dat")):
        raise Failure("no dht.dat after the first run")
    # No bootstrap node at all: the saved table is all the second run has.
    s.start_host(h, nodes="")
    wait(lambda: "dht: bootstrap done" in s.host_output(), 20, "the second run's bootstrap", s)
    log = s.host_output()
    m = re.search(r"^dht: node ([0-9a-f]{40}) on UDP port \d+, (\d+) nodes saved", log, re.M)
    if not m or m.group(1) != first or int(m.group(2)) == 0:
        raise Failure(f"the second run did not start from the first one's state ({first})")
    # A damaged file: a fresh start with a new id.
    s.stop_host()
    with open(os.path.join(s.state, "kelvara", "dht.dat"), "r+b") as f:
        f.truncate(30)
    s.start_host(h)
    wait(lambda: "dht: node" in s.host_output(), 10, "the third run", s)
    m = re.search(r"^dht: node ([0-9a-f]{40}) on UDP port \d+, 0 nodes saved", s.host_output(), re.M)
    if not m or m.group(1) == first:
        raise Failure("a damaged state file was not a fresh start")


def scenario_ipv6(s):
    """A seeder that only IPv6 DHT nodes know: libtorrent sessions on [::1] alone, Kelvara
    bootstrapped from one of them, finds it through its IPv6 node and downloads."""
    root, torrent, h = s.fixture()
    ports = [free_port() + i for i in (0, 7, 13)]
    p = s.start([PYTHON, LT_DHT, "--seconds", "110",
                 "--node", f"[::1]:{ports[0]}", "--node", f"[::1]:{ports[1]}",
                 "--seed", f"[::1]:{ports[2]}", torrent, s.path("src")], "nodes.log")
    wait(lambda: " ready" in s.log("nodes.log"), 15, "the libtorrent DHT nodes")
    wait(lambda: "seed announced" in s.log("nodes.log"), 40, "the seeder's DHT announce")
    tmp = s.start_host(h, nodes=f"[::1]:{ports[0]}")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    log = s.host_output()
    if not re.search(r"^dht6: node [0-9a-f]{40} on UDP port \d+$", log, re.M):
        raise Failure("no IPv6 node started")
    if not re.search(rf"^dht6: \d+ peers? for {h} from \[::1\]:{ports[0]}|"
                     rf"^dht6: \d+ peers? for {h} from \[::1\]:{ports[1]}", log, re.M):
        raise Failure("no peers from an IPv6 DHT node in the log")
    if dht_peers_found(s, h):
        raise Failure("peers from the IPv4 DHT node, which has nobody to ask")
    if "connecting to ::1" not in log:
        raise Failure("no connection to the seeder on ::1")
    p.terminate()


def udp_sockets(pid):
    """The UDP sockets the process holds (other tests may share the namespace)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/udp") as f:
        return sum(1 for line in f.readlines()[1:] if line.split()[9] in inodes)


def scenario_off(s):
    h = "0ff" + "0" * 37
    s.start_host(h, dht=False)
    wait(lambda: "connections" in s.host_output(), 10, "the status line", s)
    wait(lambda: "no tracker and the DHT is off" in s.host_output(), 10,
         "the line that no peers can be found", s)
    log = s.host_output()
    told = [l for l in log.splitlines() if "no tracker and the DHT is off" in l]
    if len(told) != 1 or not told[0].startswith(h + ": "):
        raise Failure(f"the sourceless torrent said so {len(told)} times")
    if "DHT" in "".join(l for l in log.splitlines() if "connections" in l):
        raise Failure("the status line speaks of the DHT while it is off")
    if "dht: node" in log or udp_sockets(s.host.pid) != 0:
        raise Failure("a DHT socket with the DHT off")
    if os.path.exists(os.path.join(s.state, "kelvara")):
        raise Failure("state written with the DHT off")


def transmission_network(s):
    """The DHT nodes on the private network, and a transmission with its DHT on, told of them
    all (the libtorrent nodes learn of each other slowly, transmission's table must fill)."""
    from clients_lib import LAN, Transmission, add_lan
    add_lan()
    # Transmission's DHT announces once it holds 4 good nodes among more than 8.
    s.node_addresses = [f"{LAN}.{k}" for k in range(31, 43)]
    s.bootstrap = f"{s.node_addresses[0]}:{s.port}"
    s.nodes(["--mesh"])
    c = Transmission(s, f"{LAN}.11", dht=True)
    c.configure(s.path("tr-down"))
    os.makedirs(s.path("tr-down"))
    # A saved table of them all (its first eight nodes are pinged at once, the rest slowly).
    nodes = b"".join(socket.inet_aton(n) + struct.pack(">H", s.port) for n in s.node_addresses)
    with open(os.path.join(c.config, "dht.dat"), "wb") as f:
        f.write(b"d2:id20:" + os.urandom(20) + b"5:nodes%d:" % len(nodes) + nodes + b"e")
    with open(os.path.join(c.config, "dht.bootstrap"), "w") as f:
        f.write("".join(f"{n} {s.port}\n" for n in s.node_addresses))
    return c


def transmission_announced(s, c, done=True):
    """Transmission's log lines that its DHT started from the saved table and (DONE) that its
    announce (a lookup of the torrent's peers too) is done."""
    wait(lambda: "Bootstrapping from 12 IPv4 nodes" in s.log(c.log), 30,
         "transmission's bootstrap from dht.dat", s)
    if done:
        wait(lambda: c.alive() or "IPv4 DHT announce done" in s.log(c.log), 90,
             "transmission's DHT announce", s)


def scenario_transmission_seed(s):
    root, torrent, h = s.fixture(2_000_000 + 9)
    c = transmission_network(s)
    c.start(torrent, s.path("src"), seed=True)
    c.wait_seeding()
    transmission_announced(s, c)
    tmp = s.start_host(h)
    wait(lambda: c.alive() or same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 120,
         "the download from the transmission seeder", s)
    if not dht_peers_found(s, h):
        raise Failure("no peers from the DHT in the log")
    if f"connecting to {c.address}" not in s.host_output():
        raise Failure("no connection to the transmission seeder")


def scenario_transmission_leech(s):
    root, torrent, h = s.fixture(2_000_000 + 9)
    c = transmission_network(s)
    seed_announced(s, root, torrent, h)
    c.start(f"magnet:?xt=urn:btih:{h}", s.path("tr-down"), seed=False)
    # The magnet link's first lookup finds Kelvara; its announce is never said to be done (the
    # lookups after the metadata fail while the first one runs).
    transmission_announced(s, c, done=False)
    wait(lambda: c.alive() or c.complete(), 90, "the transmission leecher", s)
    if not same_tree(root, s.path("tr-down", "clip.bin")):
        raise Failure("the transmission leecher's file differs")
    if "peer accepted" not in s.host_output():
        raise Failure("the leecher never connected to Kelvara")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    isolate(SKIP)
    sys.exit(harness.run(Dht, SCENARIOS))
