#!/usr/bin/python3
"""The host's --select from the outside, against a libtorrent seeder of a pack of five files
whose sizes are no multiple of the piece, so that neighbours share pieces.

usage: select_files.py KELVARA SCENARIO

Scenarios:
  torrent  --select 1 on the .torrent file: file 1 arrives whole and is the only file of the
           torrent made in storage; the console tree marks the others "[-]".
  magnet   --select 1,9 on a magnet link: once the metadata has come, index 9 is named as
           left out on the error stream, and file 1 alone arrives.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import PYTHON, Failure, file_sha1, info_hash, storage_of, wait  # noqa: E402

PACK = {"E01.mp4": 300_000, "E02.mp4": 250_001, "E03.mkv": 200_003, "E04.mp4": 310_000,
        "notes.txt": 1_000}


def file_paths(torrent):
    """The torrent's files in its own order (their indexes), as paths below the storage root."""
    out = subprocess.run([PYTHON, "-c", "import sys, libtorrent as lt\n"
                          "fs = lt.torrent_info(sys.argv[1]).files()\n"
                          "for k in range(fs.num_files()): print(fs.file_path(k))", torrent],
                         check=True, capture_output=True, text=True)
    return out.stdout.splitlines()


def made_files(store):
    """The content files in storage, as paths below it (the torrent's part file aside)."""
    found = []
    for folder, _, names in os.walk(store):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), store))
    return sorted(found)


def check_choice(s, tmp, paths, chosen):
    store = storage_of(tmp)
    target = os.path.join(store, paths[chosen])
    source = os.path.join(s.path("src"), paths[chosen])
    wait(lambda: os.path.exists(target) and file_sha1(target) == file_sha1(source), 60,
         f"file {chosen} complete", s)
    # The pack downloads from a local seeder in well under a second: had the other files been
    # fetched, they would be there by now.
    time.sleep(2)
    s.check_host_alive()
    others = [p for p in made_files(store) if p in paths and p != paths[chosen]]
    if others:
        raise Failure(f"files not chosen were made: {others}")


def scenario_torrent(s):
    root = s.content("Pack", PACK)
    torrent = s.make_torrent(root)
    s.tracker([info_hash(torrent)])
    s.seeder(torrent, "127.0.0.11")
    paths = file_paths(torrent)
    tmp = s.run_kelvara(torrent, options=("--select", "1"), env={"KELVARA_DHT": "off"})
    check_choice(s, tmp, paths, 1)
    tree = s.log("kelvara.log").split("Files:\n")[-1].splitlines()[:6]
    marks = [line.split(" ", 3)[2] for line in tree[1:]]
    names = [line.split("] ", 1)[1] for line in tree[1:]]
    if names != [os.path.basename(p) for p in paths] or \
            [m == "[-]" for m in marks] != [k != 1 for k in range(len(paths))]:
        raise Failure(f"console tree {tree}")


def scenario_magnet(s):
    root = s.content("Pack", PACK)
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    paths = file_paths(torrent)
    magnet = f"magnet:?xt=urn:btih:{h}&tr=http://127.0.0.1:{s.tracker_port}/announce"
    tmp = s.run_kelvara(magnet, options=("--select", "1,9"), env={"KELVARA_DHT": "off"})
    s.wait_line("kelvara.log", r"^select: no file 9 in Pack: it has 5 files; left out$", 60,
                "index 9 named as left out")
    check_choice(s, tmp, paths, 1)


if __name__ == "__main__":
    sys.exit(harness.run(harness.Swarm,
                         {"torrent": scenario_torrent, "magnet": scenario_magnet}))
