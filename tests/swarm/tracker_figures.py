#!/usr/bin/python3
"""What trackers hear from Kelvara: how much it lacks, and what it sent and received.

usage: tracker_figures.py KELVARA SCENARIO

Scenarios:
  scrape   one host with six torrents nobody else has, an empty, a half and a complete one
           (their data planted in storage before the start) over HTTP and again over UDP:
           opentracker's scrape counts the complete ones as seeders and the others as
           leechers, (complete, incomplete) = (1, 0) or (0, 1).
  figures  a tracker stand-in that records every announce: the first one says left = the
           torrent's size and nothing moved; "completed" comes after a seeder delivered it
           all, with downloaded >= its size and left = 0; a libtorrent leecher then downloads
           it from Kelvara, and "stopped" says uploaded >= its size.
"""
import os
import signal
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
from candidates import Candidates, port_for  # noqa: E402
from swarm import (PYTHON, SEEDER, Failure, free_port, info_hash, same_tree, scrape,  # noqa: E402
                   storage_of, wait)

SIZE = 1_048_576 + 1000  # 17 pieces of 64 KiB, the last one short


def start_host(s, sources, tmp):
    env = dict(os.environ, TMPDIR=tmp + "/", KELVARA_DHT="off")
    s.host = s.start([s.kelvara, "--headless", *sources], "kelvara.log", env=env)


def scenario_scrape(s):
    tmp = s.path("kelvara-tmp")
    store = storage_of(tmp)
    os.makedirs(store, mode=0o700)
    torrents, hashes, want = [], {}, {}
    for scheme in ("http", "udp"):
        for state, planted in (("empty", 0), ("half", SIZE // 2), ("complete", SIZE)):
            name = f"{state}-{scheme}.bin"
            root = s.content(name, {name: SIZE})
            torrent = s.make_torrent(root, scheme=scheme)
            if planted:
                with open(root, "rb") as f, open(os.path.join(store, name), "wb") as out:
                    out.write(f.read(planted))
            torrents.append(torrent)
            hashes[name] = info_hash(torrent)
            want[name] = (1, 0) if state == "complete" else (0, 1)
    s.tracker(list(hashes.values()))
    start_host(s, torrents, tmp)

    pieces = {name: (0 if name.startswith("empty") else 8 if name.startswith("half") else 17)
              for name in hashes}  # what the check of storage finds (8 whole pieces of half)
    seen = {}

    def counted():
        seen.update({name: scrape(s.tracker_port, h) for name, h in hashes.items()})
        return seen == want

    def checked():
        for name, h in hashes.items():
            status = swarm.torrent_status(h)
            if not status or status["pieces_have"] != pieces[name]:
                return False
        return True

    # Generous: on a loaded machine six checks and their announces take a while.
    try:
        wait(lambda: checked() and counted(), 90, "the tracker's counts", s)
    except Failure:
        raise Failure(f"the tracker counts (complete, incomplete) {seen}, wanted {want}")
    # The counts hold: nothing the host sends in the next seconds of its pump (two status
    # lines) changes them.
    for _ in range(2):
        s.wait_line("kelvara.log", "pieces downloaded", 30, "a status line")
    counted()
    if seen != want:
        raise Failure(f"the tracker's counts changed to {seen}, wanted {want}")


def announces(s, protocol):
    with s.stand_in.lock:
        return [(e, what) for _, p, e, what in s.stand_in.announces if p == protocol]


def figures(query):
    q = urllib.parse.parse_qs(urllib.parse.urlsplit(query).query)
    return {k: int(q[k][0]) for k in ("uploaded", "downloaded", "left", "port")}


def scenario_figures(s):
    root = s.content("clip.bin", {"clip.bin": SIZE})
    torrent = s.make_torrent(root)
    port = port_for("127.0.0.11")
    s.quiet_seeder(torrent, "127.0.0.11", port, "seeder.log")
    s.stand_in.peers.append(("127.0.0.11", port))
    s.run_kelvara(torrent, env={"KELVARA_DHT": "off"})
    s.downloaded(root, "clip.bin", 60)
    wait(lambda: "completed" in s.stand_in.events("http"), 10, "the completed event", s)
    sent = announces(s, "http")
    first = figures(sent[0][1])
    if (first["uploaded"], first["downloaded"], first["left"]) != (0, 0, SIZE):
        raise Failure(f"the first announce said {first}, wanted nothing moved and left={SIZE}")
    done = figures(next(what for e, what in sent if e == "completed"))
    if done["left"] != 0 or done["downloaded"] < SIZE:
        raise Failure(f"the completed announce said {done}")

    # The seeder goes; a leecher gets the content from Kelvara alone.
    seeder = [p for p in s.processes if SEEDER in p.args][0]
    seeder.send_signal(signal.SIGTERM)
    seeder.wait(timeout=10)
    os.makedirs(s.path("lt-leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("lt-leech"), "127.0.0.21", str(free_port()),
             "--leech", "--no-announce", "--peer", f"127.0.0.1:{first['port']}",
             "--seconds", "100"], "lt-leech.log")
    wait(lambda: same_tree(root, s.path("lt-leech", "clip.bin")), 60, "the leecher", s)
    s.stop_kelvara()
    stopped = [what for e, what in announces(s, "http") if e == "stopped"]
    if len(stopped) != 1:
        raise Failure(f"{len(stopped)} stopped announces")
    last = figures(stopped[0])
    if last["left"] != 0 or last["uploaded"] < SIZE or last["downloaded"] < SIZE:
        raise Failure(f"the stopped announce said {last}, wanted uploaded >= {SIZE}")
    print(f"figures: completed said {done}, stopped said {last}")


SCENARIOS = {"scrape": scenario_scrape, "figures": scenario_figures}

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "figures":
        sys.exit(swarm.run(Candidates, SCENARIOS))
    sys.exit(swarm.run(swarm.Swarm, SCENARIOS))
