#!/usr/bin/python3
"""Pieces passed along a chain of peers, each of which knows only the one before it.

usage: chain.py KELVARA SCENARIO

The torrent is private, so that no peer learns of the others by peer exchange, and the later
peers get it as a magnet link whose only source is the previous peer (x.pe): every piece the
last one gets went through every peer before it, announced by have messages while each was
still downloading.

Scenarios:
  kelvaras  a rate-limited libtorrent seeder, then three Kelvaras: the third completes.

chain_seconds() is also bench/chain_vs_libtorrent's: the seeder, a middle peer (Kelvara or a
libtorrent leecher) and a libtorrent leecher that knows only the middle one.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
from swarm import PYTHON, SEEDER, Failure, free_port, info_hash, same_tree, storage_of, wait  # noqa: E402


def private_torrent(s, root, piece_log=16):
    out = s.path(os.path.basename(root) + ".torrent")
    subprocess.run(["mktorrent", "-p", "-d", "-l", str(piece_log), "-a",
                    f"http://127.0.0.1:{s.tracker_port}/announce", "-o", out, root],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def peer_port(s, pid, what):
    port = []
    wait(lambda: port.append(swarm.listening_port(pid)) or port[-1], 20, what + "'s peer port", s)
    return port[-1]


def empty_tracker(s):
    """A web server that knows no announce (it answers 404): announcing to it opens a host's
    peer port, so that the next peer of the chain can dial in, and lists nobody."""
    port = free_port()
    os.makedirs(s.path("empty"), exist_ok=True)
    s.start([PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", s.path("empty"),
             str(port)], "empty-tracker.log")
    wait(lambda: swarm.connects("127.0.0.1", port), 10, "the empty tracker", s)
    return f"http://127.0.0.1:{port}/announce"


def magnet_from(h, port, tracker):
    return f"magnet:?xt=urn:btih:{h}&x.pe=127.0.0.1:{port}&tr={tracker}"


def chain_fixture(s, size, rate):
    """The content, its private torrent, the tracker and the seeder at `rate` bytes a second."""
    root = s.content("chain.bin", {"chain.bin": size})
    torrent = private_torrent(s, root)
    s.tracker([info_hash(torrent)])
    s.seeder(torrent, "127.0.0.11", extra=["--rate", str(rate)])
    return root, torrent


def scenario_kelvaras(s):
    root, torrent = chain_fixture(s, 6_000_000, 600_000)  # about 10 s from the seeder
    h = info_hash(torrent)
    empty = empty_tracker(s)
    hosts = []
    s.run_kelvara(torrent, name="first")
    hosts.append(s.host)
    for name in ("second", "third"):
        port = peer_port(s, hosts[-1].pid, "the previous kelvara")
        # Engines of their own beside the first, not handed to it.
        s.run_kelvara(magnet_from(h, port, empty), name=name, env={"KELVARA_INSTANCE": "alone"})
        hosts.append(s.host)
    started = time.time()
    last = os.path.join(storage_of(s.path("third-tmp")), "chain.bin")

    def done():
        for p in hosts:
            if p.poll() is not None:
                raise Failure(f"a kelvara exited with {p.returncode}")
        return same_tree(root, last)

    wait(done, 90, "the third kelvara's whole file", None)
    for name in ("first", "second"):
        if not same_tree(root, os.path.join(storage_of(s.path(name + "-tmp")), "chain.bin")):
            print(f"kelvaras: the {name} one did not have all of it when the third completed")
    print(f"kelvaras: the third completed {time.time() - started:.1f} s after it started")


def chain_seconds(s, middle, size, rate):
    """Seconds from the middle peer's start until the last leecher has the whole file."""
    root, torrent = chain_fixture(s, size, rate)
    start = time.time()
    if middle == "kelvara":
        s.run_kelvara(torrent, name="middle")
        pid, address = s.host.pid, "127.0.0.1"
    else:
        os.makedirs(s.path("middle"))
        pid = s.start([PYTHON, SEEDER, torrent, s.path("middle"), "127.0.0.12", str(free_port()),
                       "--leech", "--seconds", "600"], "middle.log").pid
        address = "127.0.0.12"
    port = peer_port(s, pid, "the middle peer")
    os.makedirs(s.path("leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("leech"), "127.0.0.21", str(free_port()), "--leech",
             "--no-announce", "--no-pex", "--reconnect", "2", "--peer", f"{address}:{port}",
             "--seconds", "600"], "leech.log")
    wait(lambda: same_tree(root, s.path("leech", "chain.bin")), 600, "the last leecher", s)
    return time.time() - start


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(swarm.run(swarm.Swarm, SCENARIOS))
