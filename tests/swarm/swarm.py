#!/usr/bin/python3
"""Kelvara among real BitTorrent software on loopback: opentracker, libtorrent, aria2.

usage: swarm.py KELVARA SCENARIO

Every program binds its own loopback address (127.0.0.11, ...), everything that would leave
the machine is off, every wait is bounded, and everything started is stopped at the end, also
on failure. Scenarios: http, udp, multi, raw_info, magnet, magnet_from_kelvara, pex, pex_sent,
serve_metadata, upload, upload_limit, corrupt, relay, many_files, the rows of ENCRYPTION
(encrypted, encrypted_prefer, encrypted_require, encrypted_off), tiny_files.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (PYTHON, SEEDER, Failure, Swarm, connects, digest_of,  # noqa: E402,F401
                     free_port, info_hash, run, same_tree, scrape, storage_of, wait)


def torrent_status(h):
    """The torrent's object of the host's /H/status.json (a dict); None while it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json", timeout=2) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def download(s, scheme, files, name):
    root = s.content(name, files)
    torrent = s.make_torrent(root, scheme)
    s.tracker([info_hash(torrent)])
    s.seeder(torrent, "127.0.0.11")
    tmp = s.run_kelvara(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), name)), 60, "the download", s)
    return root, torrent, tmp


def scenario_http(s):
    download(s, "http", {"clip.bin": 3_000_000 + 123}, "clip.bin")


def scenario_udp(s):
    """The torrent names a UDP tracker alone: the host's announces reach it, the last one telling
    it of the completed download (its scrape counts the host among the seeds)."""
    _, torrent, _ = download(s, "udp", {"clip.bin": 2_000_000 + 7}, "clip.bin")
    h = info_hash(torrent)
    wait(lambda: scrape(s.tracker_port, h)[0] >= 2, 20,
         "the tracker to count the host beside the seeder as seeds", s)


def scenario_multi(s):
    """Files in folders, empty ones among them (one alone in its folder): every file is there
    after the download, the empty ones too."""
    download(s, "http", {"a/one.bin": 700_000, "a/b/two.bin": 1_300_001, "three.txt": 5,
                         "empty.txt": 0, "a/c/empty.bin": 0, "a/b/zero": 0}, "album")


def info_bytes(metainfo):
    """The info dictionary's bytes as they stand in the bencoded METAINFO (bytes)."""
    def end_of(at):
        c = metainfo[at:at + 1]
        if c == b"i":
            return metainfo.index(b"e", at) + 1
        if c in (b"l", b"d"):
            at += 1
            while metainfo[at:at + 1] != b"e":
                at = end_of(at)
            return at + 1
        colon = metainfo.index(b":", at)
        return colon + 1 + int(metainfo[at:colon])

    at = 1
    while metainfo[at:at + 1] != b"e":
        key_end = end_of(at)
        value_end = end_of(key_end)
        if metainfo[metainfo.index(b":", at) + 1:key_end] == b"info":
            return metainfo[key_end:value_end]
        at = value_end
    raise Failure("no info dictionary")


def seeding_kelvara(s, root, torrent, options=()):
    """The host with the content already in its storage; returns its peer port once it has
    announced."""
    tmp = s.path("kelvara-tmp")
    os.makedirs(storage_of(tmp), mode=0o700, exist_ok=True)
    target = os.path.join(storage_of(tmp), os.path.basename(root))
    if os.path.isdir(root):
        shutil.copytree(root, target)
    else:
        shutil.copy(root, target)
    s.run_kelvara(torrent, tmp=tmp, options=options)
    port = []
    wait(lambda: port.append(listening_port(s.host.pid)) or port[-1], 20, "kelvara's peer port", s)
    return port[-1]


def magnet_leecher(s, h, name, address, kelvara_port, extra=()):
    """A libtorrent leecher of the bare hash that knows only the host; the metadata it gets
    goes to NAME.info."""
    os.makedirs(s.path(name))
    s.start([PYTHON, SEEDER, f"magnet:?xt=urn:btih:{h}", s.path(name), address, str(free_port()),
             "--no-announce", "--peer", f"127.0.0.1:{kelvara_port}", "--metadata",
             s.path(name + ".info"), "--seconds", "100", *extra], name + ".log")


def scenario_raw_info(s):
    """An info dictionary with empty values, which encoding the decoded value again would
    change: the host names the torrent by libtorrent's hash, finds the seeder and downloads.
    Then, the seeder gone, a libtorrent magnet leecher that knows only the host gets the
    metadata from it as it stands in the file, and the content."""
    root = s.content("clip.bin", {"clip.bin": 1_000_000 + 3})
    plain = s.make_torrent(root)
    torrent = s.path("raw.torrent")
    subprocess.run([PYTHON, "-c", "import sys, libtorrent as lt\n"
                    "m = lt.bdecode(open(sys.argv[1], 'rb').read())\n"
                    "m[b'info'][b'x-empty'] = b''\nm[b'info'][b'x-list'] = []\n"
                    "open(sys.argv[2], 'wb').write(lt.bencode(m))", plain, torrent], check=True)
    h = info_hash(torrent)
    if h == info_hash(plain):
        raise Failure("the empty values did not reach the info dictionary")
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    tmp = s.run_kelvara(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    if hex_dump(h) not in s.log("kelvara.log"):
        raise Failure(f"the host did not name the torrent {h}")
    seeder = [p for p in s.processes if SEEDER in p.args][0]
    seeder.send_signal(signal.SIGTERM)
    seeder.wait(timeout=10)
    port = listening_port(s.host.pid)
    magnet_leecher(s, h, "lt-magnet", "127.0.0.21", port)
    wait(lambda: same_tree(root, s.path("lt-magnet", "clip.bin")), 60, "the magnet leecher", s)
    wait(lambda: "metadata" in s.log("lt-magnet.log"), 5, "the magnet leecher's metadata", s)
    with open(torrent, "rb") as f:
        info = info_bytes(f.read())
    if b"7:x-empty0:" not in info:
        raise Failure("the fixture lost its empty value")
    with open(s.path("lt-magnet.info"), "rb") as f:
        if f.read() != info:
            raise Failure("the metadata served differs from the info dictionary's bytes")


def hex_dump(h):
    """The info hash as the host's log line shows it: two digits and a space for each byte."""
    return " ".join(h[i:i + 2] for i in range(0, 40, 2)) + " "


def scenario_magnet(s):
    root = s.content("clip.bin", {"clip.bin": 2_500_000})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    tr = f"http%3A%2F%2F127.0.0.1%3A{s.tracker_port}%2Fannounce"
    tmp = s.run_kelvara(f"magnet:?xt=urn:btih:{h}&dn=clip.bin&tr={tr}")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    if "metadata ok" not in s.log("kelvara.log"):
        raise Failure("no \"metadata ok\" line")


def scenario_pex(s):
    root = s.content("clip.bin", {"clip.bin": 1_000_000})
    torrent = s.make_torrent(root)
    s.tracker([info_hash(torrent)])
    # A second peer that never announces: only the seeder knows it, from its own dial. (It
    # leeches: two seeds would drop their connection to each other at once.)
    hidden = free_port()
    os.makedirs(s.path("hidden"))
    # Learning no peer by peer exchange itself, it cannot dial the host first: the connection is
    # the host's dial of what it learned.
    s.start([PYTHON, SEEDER, torrent, s.path("hidden"), "127.0.0.12", str(hidden), "--seconds",
             "100", "--no-announce", "--no-pex", "--leech"], "seeder-hidden.log")
    wait(lambda: "ready" in s.log("seeder-hidden.log"), 10, "hidden seeder ready")
    # Slowly, so that the hidden peer is still leeching (and listed) when the exchange runs.
    s.seeder(torrent, "127.0.0.11", extra=["--peer", f"127.0.0.12:{hidden}", "--rate", "20000"])
    s.run_kelvara(torrent)
    wait(lambda: "connecting to 127.0.0.12" in s.log("kelvara.log"), 70,
         "a connection to the seeder learned by peer exchange", s)


def scenario_serve_metadata(s):
    """The host alone seeds a torrent it has the .torrent file of; a libtorrent leecher that
    knows only the host and an aria2 leecher that finds it through the tracker, each from a
    magnet link, get the metadata from it as the info dictionary's bytes, and the content."""
    # Long names: an info dictionary of three metadata blocks (the last one shorter) for a
    # small content.
    files = {f"{k:03}-{'x' * 196}.bin": 3000 + k for k in range(150)}
    root = s.content("album", files)
    torrent = s.make_torrent(root, piece_log=15)
    h = info_hash(torrent)
    with open(torrent, "rb") as f:
        info = info_bytes(f.read())
    if len(info) <= 2 * 16384:
        raise Failure(f"an info dictionary of {len(info)} bytes: fewer than three blocks")
    s.tracker([h])
    port = seeding_kelvara(s, root, torrent)
    wait(lambda: "got announce body" in s.log("kelvara.log"), 10, "Kelvara's announce", s)
    magnet_leecher(s, h, "lt-magnet", "127.0.0.21", port)
    aria_dir = s.path("aria")
    os.makedirs(aria_dir)
    tr = f"http%3A%2F%2F127.0.0.1%3A{s.tracker_port}%2Fannounce"
    s.start(["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--seed-time=0", "--bt-tracker-interval=1",
             "--bt-save-metadata=true", f"--listen-port={free_port()}",
             "--interface=127.0.0.22", f"--dir={aria_dir}",
             f"magnet:?xt=urn:btih:{h}&tr={tr}"], "aria.log")
    wait(lambda: same_tree(root, s.path("lt-magnet", "album")), 60, "the libtorrent leecher", s)
    wait(lambda: same_tree(root, os.path.join(aria_dir, "album")), 60, "the aria2 leecher", s)
    wait(lambda: "metadata" in s.log("lt-magnet.log"), 5, "the libtorrent leecher's metadata", s)
    with open(s.path("lt-magnet.info"), "rb") as f:
        if f.read() != info:
            raise Failure("libtorrent's metadata differs from the info dictionary's bytes")
    with open(os.path.join(aria_dir, h + ".torrent"), "rb") as f:
        if hashlib.sha1(info_bytes(f.read())).hexdigest() != h:
            raise Failure("aria2's metadata does not have the info hash")


def scenario_magnet_from_kelvara(s):
    """One host seeds; a second one, from a magnet link, finds it through the tracker and gets
    the metadata and the content from it (each sends its extended handshake once, first)."""
    files = {f"{k:02}-{'y' * 200}.bin": 20_000 + k for k in range(90)}  # two metadata blocks
    root = s.content("album", files)
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    seeding_kelvara(s, root, torrent)
    wait(lambda: "got announce body" in s.log("kelvara.log"), 10, "the seeder's announce", s)
    tr = f"http%3A%2F%2F127.0.0.1%3A{s.tracker_port}%2Fannounce"
    # An engine of its own beside the seeding one, not handed to it.
    tmp = s.run_kelvara(f"magnet:?xt=urn:btih:{h}&tr={tr}", name="leecher",
                        env={"KELVARA_INSTANCE": "alone"})
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "album")), 60, "the download", s)
    if "metadata ok" not in s.log("leecher.log"):
        raise Failure("no \"metadata ok\" line")


def scenario_pex_sent(s):
    """Two libtorrent leechers dial the host, which seeds slowly; neither announces. The one
    that takes no peer exchange connects first; the other learns of it from the host's peer
    exchange alone, and connects to it."""
    root = s.content("clip.bin", {"clip.bin": 4_000_000})
    torrent = s.make_torrent(root)
    s.tracker([info_hash(torrent)])
    port = seeding_kelvara(s, root, torrent, options=["--upload-limit", "100k"])
    quiet_port = free_port()
    for name, address, listen, extra in (("quiet", "127.0.0.22", quiet_port, ["--no-pex"]),
                                         ("told", "127.0.0.21", free_port(), [])):
        os.makedirs(s.path(name))
        s.start([PYTHON, SEEDER, torrent, s.path(name), address, str(listen), "--leech",
                 "--no-announce", "--peer", f"127.0.0.1:{port}", "--show-peers", "--seconds",
                 "100", *extra], name + ".log")
        wait(lambda: f"peer 127.0.0.1:{port} " in s.log(name + ".log"), 20,
             f"the {name} leecher's connection", s)
    started = time.time()
    wait(lambda: f"peer 127.0.0.22:{quiet_port} pex" in s.log("told.log"), 20,
         "a connection learned from the host's peer exchange", s)
    print(f"pex_sent: the peer was learned and dialled {time.time() - started:.1f} s after the "
          "second leecher connected")
    if f"127.0.0.1:{port} pex" in s.log("told.log"):
        raise Failure("the host named itself")


def scenario_upload(s):
    root, torrent, tmp = download(s, "http", {"clip.bin": 2_000_000 + 99}, "clip.bin")
    # The seeder goes; the leechers find only this engine through the tracker.
    seeder = [p for p in s.processes if SEEDER in p.args][0]
    seeder.send_signal(signal.SIGTERM)
    seeder.wait(timeout=10)
    os.makedirs(s.path("lt-leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("lt-leech"), "127.0.0.21", str(free_port()),
             "--leech", "--seconds", "100"], "lt-leech.log")
    aria_dir = s.path("aria")
    os.makedirs(aria_dir)
    s.start(["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--seed-time=0", "--bt-tracker-interval=1",
             f"--listen-port={free_port()}", "--interface=127.0.0.22", f"--dir={aria_dir}",
             torrent], "aria.log")
    wait(lambda: same_tree(root, s.path("lt-leech", "clip.bin")), 60, "the libtorrent leecher", s)
    wait(lambda: same_tree(root, os.path.join(aria_dir, "clip.bin")), 60, "the aria2 leecher", s)


def scenario_upload_limit(s):
    """Kelvara seeds with --upload-limit to a libtorrent leecher, which gets the content at
    about the limit: from its first bytes to its last never in less than 60% of the time the
    limit allows (the burst and the clocks' grain are the slack); on loopback an unlimited
    seeder takes a fraction of a second."""
    size, limit = 3_000_000 + 77, 256 * 1024
    root = s.content("clip.bin", {"clip.bin": size})
    torrent = s.make_torrent(root)
    s.tracker([info_hash(torrent)])
    tmp = s.path("kelvara-tmp")
    os.makedirs(storage_of(tmp), mode=0o700)
    shutil.copy(root, os.path.join(storage_of(tmp), "clip.bin"))
    s.run_kelvara(torrent, options=["--upload-limit", "256k"], tmp=tmp)
    wait(lambda: "got announce body" in s.log("kelvara.log"), 10, "Kelvara's announce", s)
    if "upload limit 262144 bytes/s" not in s.log("kelvara.log").splitlines():
        raise Failure("no \"upload limit 262144 bytes/s\" line")
    os.makedirs(s.path("lt-leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("lt-leech"), "127.0.0.21", str(free_port()),
             "--leech", "--progress", "--seconds", "100"], "lt-leech.log")
    wait(lambda: "done" in s.log("lt-leech.log"), 60, "the libtorrent leecher", s)
    done = time.time()
    if not same_tree(root, s.path("lt-leech", "clip.bin")):
        raise Failure("the leecher's copy differs")
    samples = [(float(t), int(b)) for _, t, b in
               (line.split() for line in s.log("lt-leech.log").splitlines()
                if line.startswith("progress "))]
    first = next(((t, b) for t, b in samples if b > 0), None)
    if not first:
        raise Failure("the leecher showed no progress before it was done")
    elapsed = done - first[0]
    print(f"upload_limit: {size - first[1]} bytes in {elapsed:.1f} s after the first "
          f"{first[1]}: {(size - first[1]) / elapsed / 1024:.0f} KiB/s at a limit of "
          f"{limit // 1024} KiB/s")
    if elapsed < 0.6 * (size - first[1]) / limit:
        raise Failure(f"{size - first[1]} bytes in {elapsed:.1f} s: faster than the limit lets "
                      f"through")


def scenario_corrupt(s):
    root = s.content("clip.bin", {"clip.bin": 300_000})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    port = free_port()
    s.start([PYTHON, os.path.join(HERE, "corrupt_seeder.py"), root, "65536", h, "127.0.0.13",
             str(port), f"http://127.0.0.1:{s.tracker_port}/announce"], "corrupt.log")
    wait(lambda: "ready" in s.log("corrupt.log"), 10, "the corrupt seeder")
    tmp = s.run_kelvara(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    # The piece failed its check once, was requested again and is right now; one bad block
    # from a peer that sends good ones does not ban it.
    status = torrent_status(h) or {}
    got = status.get("hash_failures"), status.get("bans")
    if got != (1, 0):
        raise Failure(f"hash failures and bans {got}, not one failure and no ban")


def listening_port(pid, skip=(5700,)):
    """A TCP port the process listens on, other than those skipped; None while there is none."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if f"pid={pid}," in line and len(fields) >= 4:
            port = int(fields[3].rsplit(":", 1)[1])
            if port not in skip:
                return port
    return None


def scenario_relay(s):
    """A libtorrent seeder, rate-limited, feeds Kelvara; a libtorrent leecher that knows only
    Kelvara (no tracker, no peer exchange, unknown to the seeder) joins while Kelvara is still
    downloading. It learns of Kelvara's later pieces only from have messages, and completes."""
    root = s.content("clip.bin", {"clip.bin": 6_000_000})
    torrent = s.make_torrent(root)  # 64 KiB pieces
    pieces = (6_000_000 + 65535) // 65536
    s.tracker([info_hash(torrent)])
    s.seeder(torrent, "127.0.0.11", extra=["--rate", "500000"])  # about 12 s for all of it
    s.run_kelvara(torrent)
    port = []
    wait(lambda: port.append(listening_port(s.host.pid)) or port[-1], 20, "kelvara's peer port", s)

    def downloaded():
        return len(re.findall(r"^piece #\d+ downloaded$", s.log("kelvara.log"), re.M))

    wait(lambda: downloaded() >= pieces // 8, 30, "kelvara's first pieces", s)
    os.makedirs(s.path("leech"))
    joined, had = time.time(), downloaded()
    # libtorrent lets a peer go when a have makes it a seed while it was not interested in it
    # ("uninteresting upload-only peer", before its interest follows the have): when the host
    # completes with the very piece the leecher lacks, only the leecher's redial brings it, by
    # default a minute later.
    s.start([PYTHON, SEEDER, torrent, s.path("leech"), "127.0.0.21", str(free_port()), "--leech",
             "--no-announce", "--no-pex", "--reconnect", "2", "--peer", f"127.0.0.1:{port[-1]}",
             "--seconds", "100"], "leech.log")
    if had >= pieces:
        raise Failure("kelvara had every piece before the leecher joined")
    wait(lambda: same_tree(root, s.path("leech", "clip.bin")), 60, "the leecher fed by kelvara", s)
    stored = os.path.join(storage_of(s.path("kelvara-tmp")), "clip.bin")
    print(f"relay: the leecher joined with kelvara at {had}/{pieces} pieces and completed "
          f"{time.time() - joined:.1f} s later; kelvara had "
          f"{'all' if same_tree(root, stored) else 'not all'} of it")


def scenario_many_files(s):
    """3,000 files under the usual limit of 1,024 descriptors: storage keeps a bounded pool of
    open files, so the download completes, the HTTP server has its socket, and every file is
    served."""
    count = 3000
    files = {f"d{k % 30:02}/f{k:04}.bin": (k * 7919) % 5000 + 1 for k in range(count)}
    root = s.content("many", files)
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    tmp = s.run_kelvara(torrent, descriptors=1024)
    started = time.time()
    peak = 0

    def done():
        nonlocal peak
        try:
            peak = max(peak, len(os.listdir(f"/proc/{s.host.pid}/fd")))
        except OSError:
            pass
        return same_tree(root, os.path.join(storage_of(tmp), "many"))

    wait(done, 90, "the download of 3,000 files", s)
    print(f"downloaded {count} files in {time.time() - started:.1f} s; at most {peak} "
          "descriptors open")
    if "bind() failed" in s.log("kelvara.log"):
        raise Failure("the HTTP server could not bind")
    started = time.time()
    for rel in sorted(files):
        with open(os.path.join(root, rel), "rb") as f:
            want = f.read()
        url = f"http://127.0.0.1:5700/{h}/files/many/{rel}"
        for attempt in range(50):  # a file's last piece may still be unverified
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    got = r.read()
                if got == want:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        else:
            raise Failure(f"{rel} is not served as it is")
    print(f"every file served over HTTP in {time.time() - started:.1f} s")
    s.check_host_alive()


# KELVARA_ENCRYPTION against two libtorrent seeders, one that speaks only RC4-encrypted streams
# (127.0.0.11) and one that speaks only plain ones (127.0.0.12), both only dialled by the host:
# by CTest name, the setting, how the host dials first, the seeders it must download from and
# those it may download from. A seeder that refuses the first dial is dialled again the other
# way ("connecting to ... with encryption" after a plain one, "... without encryption" after an
# encrypted one) under the default setting and prefer alone, and then delivers; the one that
# takes the first dial may have little left to give by then (or, on a loaded machine, have seen
# that dial end early), so whether it delivers is not the row's point.
ENCRYPTION = {
    "encrypted": ("", "plain", {"encrypted"}, {"encrypted", "plain"}),
    "encrypted_prefer": ("prefer", "encrypted", {"plain"}, {"encrypted", "plain"}),
    "encrypted_require": ("require", "encrypted", {"encrypted"}, {"encrypted"}),
    "encrypted_off": ("off", "plain", {"plain"}, {"plain"}),
}
SEEDERS = {"encrypted": "127.0.0.11", "plain": "127.0.0.12"}


def encryption_row(s, name):
    from candidates import Tracker  # the stand-in that lists the peers it is given
    setting, first, must, delivering = ENCRYPTION[name]
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 5})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    tracker = Tracker(s.tracker_port)
    try:
        return encryption_download(s, setting, first, must, delivering, root, torrent, h,
                                   tracker)
    finally:
        tracker.close()


def encryption_download(s, setting, first, must, delivering, root, torrent, h, tracker):
    for kind, address in SEEDERS.items():
        port = free_port()
        # Slowly (about 4 s with both), so that a seeder reached by a second dial still
        # delivers; announcing to nobody, so that it never dials the host.
        s.start([PYTHON, SEEDER, torrent, s.path("src"), address, str(port), f"--{kind}",
                 "--uploaded", "--rate", "400000", "--no-announce", "--no-pex", "--seconds",
                 "100"], f"{kind}.log")
        wait(lambda: "ready" in s.log(f"{kind}.log"), 10, f"the {kind} seeder")
        tracker.peers.append((address, port))
    tmp = s.run_kelvara(torrent, env={"KELVARA_ENCRYPTION": setting} if setting else {})
    encrypted_seen = 0

    def done():
        nonlocal encrypted_seen
        status = torrent_status(h)
        if status:
            encrypted_seen = max(encrypted_seen, status["connections"]["encrypted"])
        return same_tree(root, os.path.join(storage_of(tmp), "clip.bin"))

    wait(done, 60, "the download", s)
    # The first dial of each seeder has ended, delivering or refused: whatever was to follow a
    # refusal has been dialled.
    refused = "plain" if first == "encrypted" else "encrypted"
    if refused not in delivering:
        wait(lambda: re.search(rf"^{re.escape(SEEDERS[refused])}: ", s.log("kelvara.log"), re.M),
             30, f"the end of the dial the {refused} seeder refused", s)
    # A dial that ends before its handshake is followed by one the other way where the setting
    # allows it: the direction of those tells how the first dial went. (Under load a dial the
    # seeder would have taken may end early too.)
    again = " with encryption" if first == "plain" else " without encryption"
    lines = s.log("kelvara.log").splitlines()
    for kind, address in SEEDERS.items():
        dials = [l[len("connecting to " + address):] for l in lines
                 if re.fullmatch(rf"connecting to {re.escape(address)}( .*)?", l)]
        other_way = {d for d in dials if d}
        want = {again} if setting in ("", "prefer") else set()
        if (not dials or dials[0] or not other_way <= want or
                kind == refused and other_way != want):
            raise Failure(f"dials to the {kind} seeder: {dials}; wanted a first one, then "
                          f"{'only' + again if want else 'none the other way'}")
    handshake = f"{SEEDERS['encrypted']}: encrypted handshake, rc4"
    if ("encrypted" in delivering) != (handshake in lines):
        raise Failure(f"\"{handshake}\" {'missing' if 'encrypted' in delivering else 'there'}")
    if ("encrypted" in delivering) != (encrypted_seen > 0):
        raise Failure(f"status.json counted at most {encrypted_seen} encrypted connections")
    delivered = {kind for kind in SEEDERS if "uploaded" in s.log(f"{kind}.log")}
    if not must <= delivered <= delivering:
        raise Failure(f"downloaded from the {sorted(delivered)} seeders: wanted the "
                      f"{sorted(must)} ones, and no others than {sorted(delivering)}")
    return root, torrent


def scenario_encrypted(s):
    """The default setting: the row's download, then an upload to a leecher that requires
    encryption (it dials the host with an encrypted handshake)."""
    root, torrent = encryption_row(s, "encrypted")
    for p in [p for p in s.processes if SEEDER in p.args]:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
    port = listening_port(s.host.pid)
    os.makedirs(s.path("lt-leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("lt-leech"), "127.0.0.21", str(free_port()),
             "--leech", "--encrypted", "--no-announce", "--peer", f"127.0.0.1:{port}",
             "--seconds", "100"], "lt-leech.log")
    wait(lambda: same_tree(root, s.path("lt-leech", "clip.bin")), 60, "the encrypted leecher", s)
    if "127.0.0.21: encrypted handshake, rc4" not in s.log("kelvara.log").splitlines():
        raise Failure("the leecher's connection was not encrypted")


for _name in ENCRYPTION:
    if _name != "encrypted":
        globals()["scenario_" + _name] = lambda s, name=_name: encryption_row(s, name)


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"


def scenario_tiny_files(s):
    """100,000 one-byte files, 16,384 of them in a piece, with no peer: the HTTP server answers
    and SIGINT ends the host while the start-up check runs, on fresh storage (nothing is made)
    and on complete data from an earlier run (every piece is found)."""
    count, piece_length = 100000, 16384
    data = bytes(k % 251 + 1 for k in range(count))
    rels = [f"d{k // 1000:03}/f{k:05}" for k in range(count)]
    info = {"name": "tiny", "piece length": piece_length,
            "pieces": b"".join(hashlib.sha1(data[i:i + piece_length]).digest()
                               for i in range(0, count, piece_length)),
            "files": [{"length": 1, "path": rel.split("/")} for rel in rels]}
    torrent = s.path("tiny.torrent")
    with open(torrent, "wb") as f:
        f.write(bencode({"info": info}))
    h = hashlib.sha1(bencode(info)).hexdigest()

    def answered(url, seconds=1):
        try:
            with urllib.request.urlopen(url, timeout=seconds) as r:
                return r.status == 200
        except OSError:
            return False

    # Reading the 3.5 MB metainfo alone takes some seconds in a build with AddressSanitizer.
    with open(s.kelvara, "rb") as f:
        limit = 20 if b"__asan_init" in f.read() else 5

    def run(tmp, what):
        started = time.time()
        s.run_kelvara(torrent, name=what, tmp=tmp)
        wait(lambda: answered("http://127.0.0.1:5700/"), limit, f"the torrent list ({what})", s)
        print(f"{what}: the torrent list answered {time.time() - started:.2f} s after the start")
        # The page asks about its files' pieces: on complete data it hashes one there and then.
        if not answered(f"http://127.0.0.1:5700/{h}/files/tiny/d050/", 20):
            raise Failure(f"no folder page ({what})")

    def interrupt(what):
        asked = time.time()
        s.host.send_signal(signal.SIGINT)
        try:
            s.host.wait(timeout=5)
        except subprocess.TimeoutExpired:
            raise Failure(f"SIGINT did not end the host within 5 s ({what})")
        print(f"{what}: SIGINT ended the host in {time.time() - asked:.2f} s")

    tmp = s.path("fresh-tmp")
    run(tmp, "fresh")
    interrupt("fresh")
    if os.path.exists(os.path.join(storage_of(tmp), "tiny")):
        raise Failure("storage was made for a torrent nobody downloads")

    tmp = s.path("complete-tmp")
    for k, rel in enumerate(rels):
        path = os.path.join(storage_of(tmp), "tiny", rel)
        if k % 1000 == 0:
            os.makedirs(os.path.dirname(path), mode=0o700)
        with open(path, "wb") as f:
            f.write(data[k:k + 1])
    run(tmp, "complete")
    pieces = len(info["pieces"]) // 20
    wait(lambda: f"{pieces}/{pieces} pieces downloaded" in s.log("complete.log"), 60,
         "every piece found in storage", s)
    if "storage:" in s.log("complete.log"):
        raise Failure("storage refused files of complete data")
    interrupt("complete")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}


if __name__ == "__main__":
    sys.exit(run(Swarm, SCENARIOS))
