#!/usr/bin/python3
"""Kelvara seeding alone to other clients on loopback, and a complete Kelvara beside a seeder.

usage: seeding.py KELVARA SCENARIO

Scenarios:
  aria2_torrent, aria2_magnet  aria2 (1.36 sends a have before its bitfield, and its bitfield
                               twice) gets the whole torrent from a Kelvara seeding alone, from
                               the .torrent file and from a magnet link, found through the
                               tracker.
  rtorrent_second              rtorrent announces first and downloads from a Kelvara seeder
                               started after it: Kelvara dials it at once from its first
                               announce.
  rtorrent_first               Kelvara seeds first; rtorrent, started after Kelvara's
                               announce, finds it through the tracker.
  seeder_redial                a complete Kelvara beside a libtorrent seeder dials it once and
                               not again: a seeder has nothing for a complete side.

Every program binds its own loopback address, everything that would leave the machine is off,
every wait is bounded, and everything started is stopped at the end (harness.Swarm).
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (Failure, Swarm, free_port, info_hash, run, same_tree,  # noqa: E402
                     scrape, wait)
from swarm import seeding_kelvara, torrent_status  # noqa: E402


def aria2(s, source, address, name="aria"):
    """An aria2c leecher of SOURCE (a .torrent or a magnet link) on ADDRESS, DHT, peer exchange
    and local discovery off; returns its download folder."""
    folder = s.path(name)
    os.makedirs(folder)
    s.start(["aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false",
             "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-time=0",
             "--bt-tracker-interval=1", f"--listen-port={free_port()}",
             f"--interface={address}", f"--dir={folder}", source], name + ".log")
    return folder


def aria2_from_kelvara(s, magnet):
    # 120 pieces of 32 KiB: a bitfield of 15 bytes with no padding, as where it was refused.
    root = s.content("clip.bin", {"clip.bin": 120 * 32768 - 1000})
    torrent = s.make_torrent(root, piece_log=15)
    h = info_hash(torrent)
    s.tracker([h])
    seeding_kelvara(s, root, torrent)
    wait(lambda: "got announce body" in s.log("kelvara.log"), 20, "Kelvara's announce", s)
    tr = f"http%3A%2F%2F127.0.0.1%3A{s.tracker_port}%2Fannounce"
    started = time.time()
    folder = aria2(s, f"magnet:?xt=urn:btih:{h}&tr={tr}" if magnet else torrent, "127.0.0.22")
    wait(lambda: same_tree(root, os.path.join(folder, "clip.bin")), 60, "the aria2 leecher", s)
    refused = [l for l in s.log("kelvara.log").splitlines() if "bitfield of" in l]
    if refused:
        raise Failure("a bitfield was refused: " + refused[0])
    print(f"aria2 got the torrent in {time.time() - started:.1f} s")


def scenario_aria2_torrent(s):
    aria2_from_kelvara(s, magnet=False)


def scenario_aria2_magnet(s):
    aria2_from_kelvara(s, magnet=True)


def rtorrent(s, torrent, address, name="rtorrent"):
    """An rtorrent leecher of TORRENT on ADDRESS, without a terminal (its daemon mode), DHT and
    peer exchange off; returns its download folder."""
    home, folder, session = s.path(name + "-home"), s.path(name), s.path(name + "-session")
    for d in (home, folder, session):
        os.makedirs(d)
    port = free_port()
    with open(os.path.join(home, ".rtorrent.rc"), "w") as f:
        f.write(f"""directory.default.set = {folder}
session.path.set = {session}
network.bind_address.set = {address}
network.local_address.set = {address}
network.port_range.set = {port}-{port}
network.port_random.set = no
dht.mode.set = disable
protocol.pex.set = no
trackers.use_udp.set = no
system.daemon.set = true
load.start = {torrent}
""")
    s.start(["rtorrent"], name + ".log", env=dict(os.environ, HOME=home),
            stdin=subprocess.DEVNULL)
    return folder


def scenario_rtorrent_second(s):
    """rtorrent announces and waits; Kelvara, started after it with the whole content, hears of
    it in its first announce's answer and dials it at once: no leecher has to find the seeder,
    nor wait for its next announce (60 s on)."""
    root = s.content("clip.bin", {"clip.bin": 8_000_000 + 11})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    folder = rtorrent(s, torrent, "127.0.0.31")
    wait(lambda: scrape(s.tracker_port, h)[1] >= 1, 20, "rtorrent's announce")
    started = time.time()
    seeding_kelvara(s, root, torrent)
    # Generous: the point is that it does not wait for a re-announce about 60 s later.
    wait(lambda: same_tree(root, os.path.join(folder, "clip.bin")), 40, "the rtorrent leecher", s)
    print(f"rtorrent got the torrent {time.time() - started:.1f} s after Kelvara started")


def scenario_rtorrent_first(s):
    """Kelvara seeds first; rtorrent, started once Kelvara has announced, finds it through the
    tracker and downloads from it."""
    root = s.content("clip.bin", {"clip.bin": 8_000_000 + 11})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    seeding_kelvara(s, root, torrent)
    wait(lambda: "got announce body" in s.log("kelvara.log"), 20, "Kelvara's announce", s)
    started = time.time()
    folder = rtorrent(s, torrent, "127.0.0.31")
    wait(lambda: same_tree(root, os.path.join(folder, "clip.bin")), 100, "the rtorrent leecher", s)
    print(f"rtorrent got the torrent {time.time() - started:.1f} s after it started")


def scenario_seeder_redial(s):
    """A complete Kelvara and a libtorrent seeder, each told of the other by the tracker: Kelvara
    dials it (the first dial is seen), the seeder closes (both have everything), and Kelvara
    does not dial it again while its status line ticks on; the close's line gives its reason."""
    root = s.content("clip.bin", {"clip.bin": 1_000_000 + 3})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    wait(lambda: scrape(s.tracker_port, h)[0] >= 1, 20, "the seeder's announce")
    seeding_kelvara(s, root, torrent)
    # The first contact: this side's dial, or (on a loaded machine the seeder may come first)
    # the seeder's connection closing; either may come before this wait begins.
    wait(lambda: re.search(r"^(connecting to 127\.0\.0\.11|127\.0\.0\.11: closed by the peer)$",
                           s.log("kelvara.log"), re.M), 30, "the first contact with the seeder", s)
    s.logs["kelvara.log"].lines()  # later dials are counted from here
    # After the seeder's own connection, this side's first dial of it is still to come.
    allowed = 0 if re.search(r"^connecting to 127\.0\.0\.11$", s.log("kelvara.log"), re.M) else 1
    # The seeder closes the connection; then ten status seconds without another dial (the
    # status line goes to standard error once a second, which the log holds too).
    ticks = dials = 0
    log = s.logs["kelvara.log"]
    limit = time.monotonic() + 60
    while ticks < 12:
        if time.monotonic() > limit:
            raise Failure(f"only {ticks} status lines in 60 s")
        for line in log.lines():
            if re.fullmatch(r"connecting to 127\.0\.0\.11\b.*", line):
                dials += 1
            if "pieces downloaded" in line:
                ticks += 1
        s.check_host_alive()
        time.sleep(0.1)
    if dials > allowed:
        raise Failure(f"the seeder was dialled {dials} more times in {ticks} status seconds")
    text = s.log("kelvara.log")
    if "Success" in text:
        raise Failure("a line reports \"Success\" for a connection that ended")
    status = torrent_status(h)
    if not status or status.get("connections", {}).get("connected", 0) != 0:
        raise Failure(f"still connected to the seeder: {status}")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(run(Swarm, SCENARIOS))
