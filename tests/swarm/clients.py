#!/usr/bin/python3
"""Kelvara and each other client alone: every client downloads a torrent from a Kelvara that
seeds it, and Kelvara downloads it from every client seeding it, from a .torrent file and from a
magnet link (from a client seeder, Kelvara gets the metadata from that client).

usage: clients.py KELVARA CELL

CELL is CLIENT_from_kelvara_KIND (the client leeches, Kelvara seeds) or kelvara_from_CLIENT_KIND
(Kelvara leeches), CLIENT one of libtorrent, aria2, transmission, rtorrent (clients_lib.py) and
KIND torrent or magnet. An opentracker on 10.77.0.2 is the only way the two learn of each other;
the client has 10.77.0.11 (see clients_lib: why not 127.0.0.0/8). Each download must complete
within a generous bound (the point is that it finishes), as the downloader itself reports it,
with the bytes of the original: a folder of two files, one of them ending in a short piece.
"""
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import (Failure, Swarm, connects, info_hash, isolated, run, same_tree,  # noqa: E402
                     storage_of, wait)
from clients_lib import CLIENTS, LAN, add_lan  # noqa: E402

TRACKER = f"{LAN}.2"
CLIENT = f"{LAN}.11"
BOUND = 120  # seconds for a download: generous


class Cells(Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        if not isolated():
            raise SystemExit("clients.py: run it in a network namespace of its own "
                             "(tests/harness/netns): it adds addresses to lo")
        add_lan()
        self.client = None

    def report(self):
        if self.client is not None:
            print(f"--- {self.client.name}'s own state: {self.client.state()}")
        super().report()
        # The whole logs of a failed cell stay for a look.
        keep = os.path.join("/tmp", f"kelvara-clients-{os.geteuid()}", sys.argv[2])
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
        for folder, _, files in os.walk(self.dir):
            for name in files:
                if name.endswith(".log"):
                    shutil.copy(os.path.join(folder, name), keep)
        print(f"--- the logs: {keep}")


def scrape(port, h):
    """(complete, incomplete) of the tracker on TRACKER:PORT for H; (0, 0) while it is silent."""
    return harness.scrape(port, h, TRACKER)


def fixture(s):
    root = s.content("album", {"a.bin": 3_000_000 + 17, "sub/b.bin": 1_000_003})
    announce = f"http://{TRACKER}:{s.tracker_port}/announce"
    torrent = s.path("album.torrent")
    subprocess.run(["mktorrent", "-l", "16", "-a", announce, "-o", torrent, root], check=True,
                   stdout=subprocess.DEVNULL)
    h = info_hash(torrent)
    os.makedirs(s.path("tracker"))
    with open(s.path("tracker", "whitelist"), "w") as f:
        f.write(h + "\n")
    s.start(["opentracker", "-i", TRACKER, "-p", str(s.tracker_port), "-P", str(s.tracker_port),
             "-d", s.path("tracker"), "-u", "nobody", "-w", "whitelist"], "tracker.log",
            cwd=s.path("tracker"))
    wait(lambda: connects(TRACKER, s.tracker_port), 5, "the tracker")
    magnet = (f"magnet:?xt=urn:btih:{h}&dn=album&tr="
              + urllib.parse.quote(announce, safe=""))
    return root, torrent, magnet, h


def client_from_kelvara(s, client, kind):
    root, torrent, magnet, h = fixture(s)
    tmp = s.path("kelvara-tmp")
    os.makedirs(storage_of(tmp), mode=0o700)
    shutil.copytree(root, os.path.join(storage_of(tmp), "album"))
    s.run_kelvara(torrent, tmp=tmp)
    # Listed by the tracker (as a seeder or not: what it tells trackers is not this test's) and
    # with every piece checked.
    wait(lambda: sum(scrape(s.tracker_port, h)) >= 1, 30, "Kelvara's announce", s)
    wait(lambda: "pieces downloaded (100%)" in s.log("kelvara.log"), 30, "Kelvara's check", s)
    s.client = c = CLIENTS[client](s, CLIENT)
    down = s.path("down")
    os.makedirs(down)
    started = time.time()
    c.start(torrent if kind == "torrent" else magnet, down, seed=False)
    if client == "rtorrent" and kind == "magnet" and not metadata_within(c, 30):
        # About one rtorrent magnet download in twenty stops for good without the metadata,
        # from a libtorrent seeder as much as from Kelvara: rtorrent resets the connection
        # after a metadata piece, or closes it after its own extended handshake, and never
        # dials again. A second rtorrent, as its user would start, must get it.
        print(f"rtorrent had no metadata after 30 s ({c.state()}); a second one starts")
        c.stop()
        shutil.rmtree(down)
        os.makedirs(down)
        s.client = c = CLIENTS[client](s, CLIENT, run="-2")
        c.start(magnet, down, seed=False)
    wait(lambda: c.alive() or c.complete(), BOUND, f"{client}'s download from Kelvara", s)
    took = time.time() - started
    if not same_tree(root, os.path.join(down, "album")):
        raise Failure(f"{client} says it is complete, but its files differ from the original")
    print(f"{client} got the {kind} from Kelvara in {took:.1f} s")


def metadata_within(c, seconds):
    limit = time.monotonic() + seconds
    while time.monotonic() < limit:
        c.alive()
        if c.has_metadata():
            return True
        time.sleep(0.2)
    return False


def kelvara_from_client(s, client, kind):
    root, torrent, magnet, h = fixture(s)
    s.client = c = CLIENTS[client](s, CLIENT)
    c.start(torrent, s.path("src"), seed=True)
    c.wait_seeding()
    wait(lambda: c.alive() or scrape(s.tracker_port, h)[0] >= 1, 30,
         f"{client} announced as a seeder")
    started = time.time()
    tmp = s.run_kelvara(torrent if kind == "torrent" else magnet)
    wait(lambda: c.alive() or same_tree(root, os.path.join(storage_of(tmp), "album")), BOUND,
         f"Kelvara's download from {client}", s)
    took = time.time() - started
    if kind == "magnet" and "metadata ok" not in s.log("kelvara.log"):
        raise Failure("no \"metadata ok\" line")
    print(f"Kelvara got the {kind} from {client} in {took:.1f} s")


SCENARIOS = {}
for _client in CLIENTS:
    for _kind in ("torrent", "magnet"):
        SCENARIOS[f"{_client}_from_kelvara_{_kind}"] = \
            lambda s, c=_client, k=_kind: client_from_kelvara(s, c, k)
        SCENARIOS[f"kelvara_from_{_client}_{_kind}"] = \
            lambda s, c=_client, k=_kind: kelvara_from_client(s, c, k)

if __name__ == "__main__":
    sys.exit(run(Cells, SCENARIOS))
