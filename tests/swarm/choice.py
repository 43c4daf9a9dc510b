#!/usr/bin/python3
"""File choice against a libtorrent seeder of a pack of five episodes whose sizes are no
multiple of the piece (64 KiB), so that neighbours share pieces.

usage: choice.py KELVARA SCENARIO

Scenarios:
  one_file  --select on episode 4 alone: its pieces arrive, and of the others only the two it
            shares with episodes 3 and 5, also after a while; status.json tells the choice.
            Then episode 5 is chosen from its watch page's address (a POST with this server's
            Origin): it arrives whole, the bytes of the shared piece taken from where Kelvara
            kept them, and episode 3 is still not made.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import PYTHON, Failure, file_sha1, info_hash, storage_of, wait  # noqa: E402

PACK = {"E01.mp4": 300_000, "E02.mp4": 250_001, "E03.mkv": 200_003, "E04.mp4": 310_000,
        "E05.mp4": 220_007}
PIECE = 1 << 16


def status(h):
    with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json?files=1", timeout=5) as r:
        return json.loads(r.read())


def present(st):
    """The pieces status.json's have bits name."""
    bits = bin(int(st["have"], 16))[2:].zfill(len(st["have"]) * 4)
    return {i for i, b in enumerate(bits) if b == "1" and i < st["piece_count"]}


def by_path(st):
    return {os.path.basename(f["path"]): (k, f) for k, f in enumerate(st["files"])}


def scenario_one_file(s):
    root = s.content("Pack", PACK)
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    listed = subprocess.run([PYTHON, "-c", "import sys, libtorrent as lt\n"
                             "fs = lt.torrent_info(sys.argv[1]).files()\n"
                             "for k in range(fs.num_files()): print(fs.file_path(k))", torrent],
                            check=True, capture_output=True, text=True).stdout.splitlines()
    paths = [os.path.basename(p) for p in listed]
    e3, e4, e5 = (paths.index(n) for n in ("E03.mkv", "E04.mp4", "E05.mp4"))
    if (e3, e4, e5) != (2, 3, 4):
        raise Failure(f"file order {paths}")
    tmp = s.run_kelvara(torrent, options=("--select", str(e4)), env={"KELVARA_DHT": "off"})
    store = os.path.join(storage_of(tmp), "Pack")

    def made(name):
        return os.path.join(store, name)

    def whole(name):
        return os.path.exists(made(name)) and \
            file_sha1(made(name)) == file_sha1(os.path.join(root, name))

    wait(lambda: whole("E04.mp4"), 60, "episode 4 complete", s)
    st = status(h)
    files = by_path(st)
    first, last = files["E04.mp4"][1]["pieces"]
    wanted = [f["wanted"] for f in st["files"]]
    if wanted != [k == e4 for k in range(5)]:
        raise Failure(f"status.json wanted {wanted}")
    # The pack comes from a local seeder in well under a second: had anything else been asked
    # for, it would be here by now.
    time.sleep(2)
    s.check_host_alive()
    got = present(status(h))
    if got != set(range(first, last + 1)):
        raise Failure(f"pieces {sorted(got)}, episode 4 is {first}-{last}")
    # Its neighbours share its first and last pieces.
    if files["E03.mkv"][1]["pieces"][1] != first or files["E05.mp4"][1]["pieces"][0] != last:
        raise Failure(f"no shared pieces: {st['files']}")
    others = sorted(n for n in paths if n != "E04.mp4" and os.path.exists(made(n)))
    if others:
        raise Failure(f"files not chosen were made: {others}")

    request = urllib.request.Request(f"http://127.0.0.1:5700/{h}/choose/{e5}", method="POST",
                                     headers={"Origin": "http://127.0.0.1:5700"})
    with urllib.request.urlopen(request, timeout=5) as r:
        if json.loads(r.read()) != {"wanted": True}:
            raise Failure("choice not taken")
    wait(lambda: whole("E05.mp4"), 60, "episode 5 complete", s)
    if os.path.exists(made("E03.mkv")):
        raise Failure("episode 3 made")
    if not status(h)["files"][e5]["wanted"]:
        raise Failure("episode 5 not wanted in status.json")


if __name__ == "__main__":
    sys.exit(harness.run(harness.Swarm, {"one_file": scenario_one_file}))
