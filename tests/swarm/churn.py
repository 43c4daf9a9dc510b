#!/usr/bin/python3
"""Kelvara as one leecher among others while peers come and go: what it gives back.

usage: churn.py KELVARA SCENARIO

One libtorrent seeder and several leechers (Kelvara, libtorrent, and in the clients scenario
aria2, rtorrent and transmission), every upload capped at the same rate. The seeder leaves when
the first leecher has 90 % of the torrent; from then on a fresh libtorrent leecher joins every
few seconds and the oldest of them leaves, so that what the swarm still trades goes mostly to
newcomers. Each leecher's upload over that churn is
counted: Kelvara's from its status.json ("uploaded"), each other client's from its own
session or RPC.

Scenarios:
  libtorrent  Kelvara and three libtorrent leechers at 512 KiB/s, 30 s of churn: Kelvara
              uploads a fair share (at least 0.25 of the best libtorrent leecher's upload;
              0.33-0.53 here).
              Newcomers fill up within seconds here, so a leecher they reach late gets
              little of their demand: a peer that answers uTP requests with silence is
              dialled over TCP only after libtorrent's uTP timeout, and gave 0.01-0.2.
              Kelvara speaks TCP only, and libtorrent holds its TCP peers together to a share
              of its throughput in proportion to their count when it has uTP peers too (its
              mixed mode, peer_proportional): here Kelvara is the one TCP peer of each
              newcomer. With newcomers that leave TCP alone (prefer_tcp) Kelvara uploads at
              its limit.
  clients     Kelvara, a libtorrent leecher, aria2, rtorrent and transmission (each capped by its
              own setting) on a private network on loopback, the same churn: Kelvara uploads
              at least 0.25 of the best other leecher's upload, and two newcomers at least got
              a megabyte each from Kelvara.

churn_uploads() is also bench/churn_vs_clients's, at full length.
"""
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
import harness  # noqa: E402
from swarm import PYTHON, SEEDER, Failure, info_hash, wait  # noqa: E402
from clients_lib import CLIENTS, LAN, add_lan  # noqa: E402


def kelvara_status(h):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json", timeout=2) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


class LibtorrentPeer:
    """A libtorrent leecher (tests/swarm/seeder.py --leech) that reports its progress and its
    payload upload; with SOURCES, also what each peer has sent it."""

    def __init__(self, s, torrent, name, address, rate, seconds, sources=False):
        self.s, self.name = s, name
        self.log = name + ".log"
        save = s.path(name)
        os.makedirs(save, exist_ok=True)
        self.process = s.start([PYTHON, SEEDER, torrent, save, address, str(swarm.free_port()),
                                "--leech", "--rate", str(rate), "--uploaded", "--progress",
                                "--seconds", str(seconds), *(["--sources"] if sources else [])],
                               self.log)

    def _last(self, pattern):
        found = re.findall(pattern, self.s.log(self.log))
        return int(found[-1]) if found else 0

    def uploaded(self):
        return self._last(r"(?m)^uploaded (\d+)$")

    def got_from(self, address):
        """The payload bytes the peer at ADDRESS has sent, over its connection last seen."""
        found = re.findall(rf"(?m)^source {re.escape(address)} (\d+)$", self.s.log(self.log))
        return int(found[-1]) if found else 0

    def verified(self, size):
        return size if "\ndone\n" in "\n" + self.s.log(self.log) else \
            self._last(r"(?m)^progress \S+ (\d+)$")


class OtherLeecher:
    """An aria2, transmission or rtorrent leecher (clients_lib.py) with its upload capped at
    RATE by its own setting, reporting what it has verified and its payload upload from its
    RPC."""

    def __init__(self, s, torrent, name, address, rate):
        self.name = name
        self.client = CLIENTS[name](s, address)
        directory = os.path.join(self.client.dir, "download")
        os.makedirs(directory)
        if name == "aria2":
            self.client.start(torrent, directory, seed=False,
                              extra=[f"--max-upload-limit={rate}"])
        elif name == "transmission":
            # Its speed limits are in units of 1000 bytes per second.
            self.client.configure(directory, **{"speed-limit-up-enabled": True,
                                                "speed-limit-up": rate // 1000})
            self.client.start(torrent, directory, seed=False)
        else:
            self.client.start(torrent, directory, seed=False,
                              extra=[f"throttle.global_up.max_rate.set_kb = {rate // 1024}"])
        self.process = self.client.process

    def _figures(self):
        """(verified bytes, payload bytes uploaded), None while the client does not answer."""
        c = self.client
        if self.name == "aria2":
            d = c.content()
            return (int(d["completedLength"]), int(d["uploadLength"])) if d else None
        if self.name == "transmission":
            r = c.call("torrent-get", fields=["haveValid", "uploadedEver"])
            t = (r or {}).get("arguments", {}).get("torrents", [])
            return (t[0]["haveValid"], t[0]["uploadedEver"]) if t else None
        d = c.call("d.multicall2", "", "main", "d.completed_bytes=", "d.up.total=")
        return (d[0][0], d[0][1]) if d else None

    def uploaded(self):
        figures = self._figures()
        return figures[1] if figures else None

    def verified(self, size):
        figures = self._figures()
        return figures[0] if figures else 0


def churn_uploads(s, size, rate, leechers, churn_seconds, every=4.0, live=3, piece_log=16,
                  clients=(), report=print):
    """The churn scenario; returns {leecher name: payload bytes uploaded during the churn},
    Kelvara's as "kelvara", libtorrent's as "libtorrent-N", the other CLIENTS' (names of
    clients_lib.CLIENTS) by their names. S.newcomers: the newcomers (LibtorrentPeer), and
    S.kelvara_address: the address they see Kelvara at. With other clients the swarm lives on
    clients_lib's private network (transmission takes no peer on 127.0.0.0/8 from a tracker),
    which needs a network namespace of the scenario's own."""
    root = s.content("churn.bin", {"churn.bin": size})
    if clients:
        add_lan()
        prefix, tracker, s.kelvara_address = f"{LAN}.", f"{LAN}.2", f"{LAN}.1"
    else:
        prefix, tracker, s.kelvara_address = "127.0.0.", "127.0.0.1", "127.0.0.1"
    torrent = s.path("churn.bin.torrent")
    subprocess.run(["mktorrent", "-d", "-l", str(piece_log), "-a",
                    f"http://{tracker}:{s.tracker_port}/announce", "-o", torrent, root],
                   check=True, stdout=subprocess.DEVNULL)
    h = info_hash(torrent)
    command = harness.opentracker(s.path("tracker"), s.tracker_port, [h])
    command[command.index("-i") + 1] = tracker
    s.start(command, "tracker.log", cwd=s.path("tracker"))
    wait(lambda: harness.connects(tracker, s.tracker_port), 5, "the tracker")
    long_enough = 10 * size // rate + churn_seconds + 120
    s.seeder(torrent, prefix + "11", extra=["--rate", str(rate), "--seconds", str(long_enough)],
             log="seeder.log")
    seeder = s.processes[-1]
    peers = [LibtorrentPeer(s, torrent, f"libtorrent-{i + 1}", f"{prefix}{21 + i}", rate,
                            long_enough) for i in range(leechers)]
    peers += [OtherLeecher(s, torrent, name, f"{prefix}{41 + i}", rate)
              for i, name in enumerate(clients)]
    s.run_kelvara(torrent, options=["--upload-limit", str(rate)])

    def kelvara_verified():
        status = kelvara_status(h)
        if not status or not status["piece_count"]:
            return 0
        return size * status["pieces_have"] // status["piece_count"]

    def first_at_90():
        best = max([kelvara_verified()] + [p.verified(size) for p in peers])
        return best >= 0.9 * size

    started = time.time()
    wait(first_at_90, long_enough, "the first leecher at 90 %", s)
    report(f"churn: the first leecher has 90 % after {time.time() - started:.1f} s; "
           "the seeder leaves")
    harness.stop(seeder)

    def uploads():
        status = kelvara_status(h)
        counts = {"kelvara": status["uploaded"] if status else None}
        for p in peers:
            counts[p.name] = p.uploaded()
        return counts

    before = uploads()
    churners = []
    s.newcomers = []
    begun = time.monotonic()
    joined = 0
    while time.monotonic() - begun < churn_seconds:
        joined += 1
        address = (f"{LAN}.{100 + joined % 150}" if clients
                   else f"127.0.{1 + joined // 200}.{10 + joined % 200}")
        churners.append(LibtorrentPeer(s, torrent, f"newcomer-{joined}", address, rate,
                                       every * (live + 2) + 30, sources=True))
        s.newcomers.append(churners[-1])
        if len(churners) > live:
            harness.stop(churners.pop(0).process)
        s.check_host_alive()
        next_at = begun + joined * every
        time.sleep(max(0.0, min(next_at, begun + churn_seconds) - time.monotonic()))
    after = uploads()
    missing = [name for name in after if before[name] is None or after[name] is None]
    if missing:
        raise Failure("no upload count from " + ", ".join(missing))
    counts = {name: after[name] - before[name] for name in after}
    report(f"churn: {joined} newcomers in {churn_seconds:g} s; uploaded during the churn: " +
           ", ".join(f"{name} {count / 1e6:.1f} MB" for name, count in counts.items()))
    return counts


def scenario_libtorrent(s):
    counts = churn_uploads(s, size=8_000_000, rate=512 * 1024, leechers=3, churn_seconds=30)
    best = max(v for name, v in counts.items() if name != "kelvara")
    if counts["kelvara"] < 0.25 * best:
        raise Failure(f"Kelvara uploaded {counts['kelvara']} bytes during the churn, less than "
                      f"0.25 of the best libtorrent leecher's {best}")


def scenario_clients(s):
    counts = churn_uploads(s, size=8_000_000, rate=512 * 1024, leechers=1, churn_seconds=30,
                           clients=("aria2", "rtorrent", "transmission"))
    best = max(v for name, v in counts.items() if name != "kelvara")
    if counts["kelvara"] < 0.25 * best:
        raise Failure(f"Kelvara uploaded {counts['kelvara']} bytes during the churn, less than "
                      f"0.25 of the best other leecher's {best}")
    got = {p.name: p.got_from(s.kelvara_address) for p in s.newcomers}
    print("newcomers' bytes from Kelvara: " + ", ".join(f"{n} {v}" for n, v in got.items()))
    served = [name for name, v in got.items() if v >= 1_000_000]
    if len(served) < 2:
        raise Failure(f"{len(served)} of {len(s.newcomers)} newcomers got a megabyte from "
                      f"Kelvara ({', '.join(served) or 'none'})")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(swarm.run(swarm.Swarm, SCENARIOS))
