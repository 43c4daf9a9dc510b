#!/usr/bin/python3
"""Kelvara as one leecher among libtorrent leechers while peers come and go: what it gives back.

usage: churn.py KELVARA SCENARIO

One libtorrent seeder and several leechers (Kelvara and libtorrent), every upload capped at the
same rate. The seeder leaves when the first leecher has 90 % of the torrent; from then on a
fresh libtorrent leecher joins every few seconds and the oldest of them leaves, so that what
the swarm still trades goes mostly to newcomers. Each leecher's upload over that churn is
counted: Kelvara's from its status.json ("uploaded"), libtorrent's from its own session.

Scenarios:
  libtorrent  Kelvara and three libtorrent leechers at 512 KiB/s, 30 s of churn: Kelvara
              uploads a fair share (at least 0.25 of the best libtorrent leecher's upload;
              0.33-0.53 here).
              Newcomers fill up within seconds here, so a leecher they reach late gets
              little of their demand: a peer that answers uTP requests with silence is
              dialled over TCP only after libtorrent's uTP timeout, and gave 0.01-0.2.

churn_uploads() is also bench/churn_vs_clients's, at full length.
"""
import json
import os
import re
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
import harness  # noqa: E402
from swarm import PYTHON, SEEDER, Failure, info_hash, wait  # noqa: E402


def kelvara_status(h):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json", timeout=2) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


class LibtorrentPeer:
    """A libtorrent leecher (tests/swarm/seeder.py --leech) that reports its progress and its
    payload upload."""

    def __init__(self, s, torrent, name, address, rate, seconds):
        self.s, self.name = s, name
        self.log = name + ".log"
        save = s.path(name)
        os.makedirs(save, exist_ok=True)
        self.process = s.start([PYTHON, SEEDER, torrent, save, address, str(swarm.free_port()),
                                "--leech", "--rate", str(rate), "--uploaded", "--progress",
                                "--seconds", str(seconds)], self.log)

    def _last(self, pattern):
        found = re.findall(pattern, self.s.log(self.log))
        return int(found[-1]) if found else 0

    def uploaded(self):
        return self._last(r"(?m)^uploaded (\d+)$")

    def verified(self, size):
        return size if "\ndone\n" in "\n" + self.s.log(self.log) else \
            self._last(r"(?m)^progress \S+ (\d+)$")


def churn_uploads(s, size, rate, leechers, churn_seconds, every=4.0, live=3, piece_log=16,
                  report=print):
    """The churn scenario; returns {leecher name: payload bytes uploaded during the churn},
    Kelvara's as "kelvara", libtorrent's as "libtorrent-N"."""
    root = s.content("churn.bin", {"churn.bin": size})
    torrent = s.make_torrent(root, piece_log=piece_log)
    h = info_hash(torrent)
    s.tracker([h])
    long_enough = 10 * size // rate + churn_seconds + 120
    s.seeder(torrent, "127.0.0.11", extra=["--rate", str(rate), "--seconds", str(long_enough)],
             log="seeder.log")
    seeder = s.processes[-1]
    peers = [LibtorrentPeer(s, torrent, f"libtorrent-{i + 1}", f"127.0.0.{21 + i}", rate,
                            long_enough) for i in range(leechers)]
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
    begun = time.monotonic()
    joined = 0
    while time.monotonic() - begun < churn_seconds:
        joined += 1
        address = f"127.0.{1 + joined // 200}.{10 + joined % 200}"
        churners.append(LibtorrentPeer(s, torrent, f"newcomer-{joined}", address, rate,
                                       every * (live + 2) + 30).process)
        if len(churners) > live:
            harness.stop(churners.pop(0))
        s.check_host_alive()
        next_at = begun + joined * every
        time.sleep(max(0.0, min(next_at, begun + churn_seconds) - time.monotonic()))
    after = uploads()
    if before["kelvara"] is None or after["kelvara"] is None:
        raise Failure("Kelvara's status.json did not answer")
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


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(swarm.run(swarm.Swarm, SCENARIOS))
