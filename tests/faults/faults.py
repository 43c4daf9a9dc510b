#!/usr/bin/python3
"""Kelvara when things around it fail, on loopback, beside real BitTorrent software.

usage: faults.py KELVARA SCENARIO

  peer_vanish, peer_stall, peer_reset
        a test peer (bad_peer.py) takes requests and then closes in the middle of a block,
        never answers, or resets the connection in the middle of a block; a libtorrent seeder
        comes after it: the download completes and the file is byte-identical
  trackers
        the torrent lists HTTP and UDP trackers that never answer, answer garbage or are
        down (bad_tracker.py, closed ports), and one real opentracker last: the download
        completes and each bad tracker leaves the line that says what went wrong
  storage_readonly
        TMPDIR is a read-only file system: no torrent can store anything, so the host ends at
        the start with exit status 1 and one line that says why
  storage_full
        TMPDIR is a tmpfs smaller than the torrent: the file that does not fit waits, with one
        line, from when it is first written, the files around it download, verify and are
        served; a second run on the same storage, full now, finds them, and a file that an
        earlier run left sparse waits too (reading its holes needs pages the disk no longer has)
  storage_recovers
        TMPDIR is a tmpfs that dummy files fill: a storage folder and a file that cannot be
        made, and a file that cannot grow part way through its download, wait with one line
        and status.json saying why, fetch and count nothing meanwhile, and download whole once
        the dummies are removed
  http_strangers
        beside a rate-limited libtorrent seeder, HTTP clients that never finish their requests,
        post bodies or stay idle (100 connections), and a page of another origin in Chromium
        that posts to the server: the download completes and GET / is answered within seconds
  http_slots
        256 connections ask for a 16 MiB file and never read it, holding every client slot;
        40 requests for / come meanwhile and wait in the listen queue: with the send timeout
        at 3 s (KELVARA_HTTP_SEND_TIMEOUT) the 256 are reset, the 40 answered, the error
        stream has one line for the wait and the closes, and a range of the file is served
  http_drip
        50 connections send their requests (a header line of 1.5 KB) a byte at a time: each gets
        its range, and GET / is answered within seconds meanwhile (the host's CPU printed)
  two_hosts
        a second host beside a first one hands its torrent over and ends with status 0,
        running no engine; the first downloads it from a libtorrent seeder, lists it on
        127.0.0.1:5700 and seeds it to a libtorrent leecher

The storage scenarios mount a tmpfs in a private mount namespace (unshare -m) and exit 77
(skipped) where that is not allowed. Every wait is bounded; everything started is stopped by
its process id, also on failure. KELVARA_FAULTS_KEEP=DIR copies the test's directory (logs,
storage) to DIR at the end.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import (PYTHON, SEEDER, Failure, free_port, free_ports, info_hash,  # noqa: E402
                     same_tree, storage_of, wait)

BAD_PEER = os.path.join(HERE, "bad_peer.py")
BAD_TRACKER = os.path.join(HERE, "bad_tracker.py")
SKIP = 77


class Faults(harness.Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        self.mounts = []

    def close(self):
        if os.environ.get("KELVARA_FAULTS_KEEP"):
            # For a look afterwards: the logs are copied out of the private mounts.
            subprocess.run(["cp", "-r", self.dir, os.environ["KELVARA_FAULTS_KEEP"]])
        # Detached at once (the host may still hold its files), so that the directory
        # underneath is removed with the rest.
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m])
        super().close()

    def report(self):
        for p in self.processes:  # the host writes out its log as it ends
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for log in sorted(os.listdir(self.dir)):
            if log.endswith(".log") or log.endswith(".err"):
                text = self.log_lines(log)
                print(f"--- {log} ({len(text)} lines)")
                print("\n".join(text[:20] + ["..."] + text[-20:] if len(text) > 40 else text))

    def tmpfs(self, name, options):
        """A tmpfs at NAME under the test's directory, in the test's own mount namespace."""
        path = self.path(name)
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "kelvara-faults", path],
                       check=True)
        self.mounts.append(path)
        return path

    def start_host(self, *sources, name="kelvara", tmp=None, env=None):
        """The host on its own TMPDIR, with ENV added to the environment; stdout to NAME.log,
        stderr to NAME.err."""
        tmp = tmp or self.path(name + "-tmp")
        os.makedirs(tmp, exist_ok=True)
        p = subprocess.Popen([self.kelvara, "--headless", *sources],
                             stdout=open(self.path(name + ".log"), "wb"),
                             stderr=open(self.path(name + ".err"), "wb"),
                             env=dict(os.environ, TMPDIR=tmp + "/", **(env or {})))
        self.processes.append(p)
        self.host = p
        return p, tmp

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            raise Failure(f"{p.args[0]} did not end on SIGTERM")


def http_get(path, timeout=3):
    with urllib.request.urlopen("http://127.0.0.1:5700" + path, timeout=timeout) as r:
        return r.status, r.read()


def answers(path="/"):
    try:
        return http_get(path, timeout=1)[0] == 200
    except OSError:
        return False


def lines_with(text, part):
    return [line for line in text.splitlines() if part in line]


def alive(p):
    if p.poll() is not None:
        raise Failure(f"{os.path.basename(p.args[0])} exited with {p.returncode}")


# Peers --------------------------------------------------------------------------------------

def bad_peer_first(s, mode, fault):
    """The test peer alone first, until it has failed the host at least once; then a
    libtorrent seeder, which hears of the host from the tracker and dials it."""
    root = s.content("clip.bin", {"clip.bin": 1_500_000 + 3})
    torrent = s.make_torrent(root, piece_log=16)
    h = info_hash(torrent)
    s.tracker([h])
    s.start([PYTHON, BAD_PEER, mode, root, "65536", h, "127.0.0.31", str(free_port()),
             f"http://127.0.0.1:{s.tracker_port}/announce"], "bad-peer.log")
    wait(lambda: "ready" in s.log("bad-peer.log"), 15, "the test peer")
    host, tmp = s.start_host(torrent)
    wait(lambda: fault in s.log("bad-peer.log"), 20, f"the test peer's fault ({fault})", s)
    s.seeder(torrent, "127.0.0.11")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    alive(host)
    return host


def scenario_peer_vanish(s):
    bad_peer_first(s, "vanish", "vanished")


def scenario_peer_reset(s):
    bad_peer_first(s, "reset", "reset")
    # Reported as the reset, or as the broken pipe of a request sent after it.
    if not [l for l in s.log("kelvara.err").splitlines() if l.startswith("127.0.0.31: ")]:
        raise Failure("the end of the connection is not reported")


def scenario_peer_stall(s):
    bad_peer_first(s, "stall", "holding")
    # The blocks the silent peer holds came from the seeder once it had no fresh ones left;
    # the silent peer is still connected, holding its requests.
    if not lines_with(s.log("kelvara.log"), "seconds ago"):
        raise Failure("no block held by the silent peer was asked of the seeder")
    held = lines_with(s.log("bad-peer.log"), "holding")[-1]
    if "127.0.0.31" in s.log("kelvara.err"):
        raise Failure("the silent peer was disconnected")
    print("the silent peer was " + held)


# Trackers -----------------------------------------------------------------------------------

def scenario_trackers(s):
    bad = "127.0.0.51"
    down = "127.0.0.52"  # nothing listens there
    kinds = ["silent", "garbage", "html", "truncated", "endless", "deadpeers",
             "usilent", "ugarbage", "uloop"]
    ports = dict(zip(kinds + ["down"], free_ports(bad, len(kinds) + 1)))
    s.start([PYTHON, BAD_TRACKER, bad] + [f"{k}:{ports[k]}" for k in kinds], "bad-tracker.log")
    wait(lambda: "ready" in s.log("bad-tracker.log"), 10, "the bad trackers")
    urls = [f"{'udp' if k.startswith('u') else 'http'}://{bad}:{ports[k]}/announce" for k in kinds]
    urls += [f"http://{down}:{ports['down']}/announce", f"udp://{down}:{ports['down']}/announce"]
    # The real tracker comes last, over both protocols.
    urls += [f"http://127.0.0.1:{s.tracker_port}/announce",
             f"udp://127.0.0.1:{s.tracker_port}/announce"]
    root = s.content("clip.bin", {"clip.bin": 1_000_000 + 1})
    torrent = s.path("clip.torrent")
    subprocess.run(["mktorrent", "-d", "-l", "16", *[a for u in urls for a in ("-a", u)],
                    "-o", torrent, root], check=True, stdout=subprocess.DEVNULL)
    # The seeder's copy names the real tracker only (the same info dictionary, so the same
    # torrent): the bad trackers are for the host.
    seeder_torrent = s.make_torrent(root, piece_log=16)
    if info_hash(seeder_torrent) != info_hash(torrent):
        raise Failure("the two copies of the torrent differ")
    s.tracker([info_hash(torrent)])
    s.seeder(seeder_torrent, "127.0.0.11")
    host, tmp = s.start_host(torrent)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 30, "the download", s)
    wait(lambda: "connecting to 127.0.0.43" in s.log("kelvara.log"), 10, "the dead peers", s)
    expected = [  # where, what, how many times at least and at most
        # Every tracker once, the bad ones too; those that answered (the real two and the one
        # of dead peers) again with "completed" and with "stopped".
        ("kelvara.log", "announce(", len(urls) + 6, len(urls) + 6),
        ("kelvara.log", "Failed to bdecode (", 2, 2),  # the HTML page, the truncated body
        ("kelvara.err", f"http_tracker: response from {bad} exceeds 1048576 bytes; announce abandoned",
         1, 1),
        ("kelvara.err", f"{down}: Connection refused", 1, 1),
        # A dead peer is dialled again 5 s later.
        ("kelvara.err", "127.0.0.41: Connection refused", 1, 2),
        ("kelvara.err", "udp_tracker::onread():no such torrent", 1, 1),
        # One for the connect request, one for the announce request that a connect response
        # of 6 bytes (its missing bytes read as zeros) brings about.
        ("kelvara.err", f"udp_tracker: datagram from {bad}:{ports['ugarbage']} longer than 2072 bytes "
              "dropped", 1, 2),
    ]
    # What the bad trackers send arrives while the host runs: every line there at least as
    # often as it must be (the announces are counted once the host has ended).
    wait(lambda: all(least <= len(lines_with(s.log(text), line))
                     for text, line, least, _ in expected if line != "announce("), 20,
         "every bad tracker's line", s)
    alive(host)
    cpu = sum(harness.cpu_seconds(host.pid))
    print(f"the host used {cpu:.2f} s of CPU")
    s.stop(host)
    for text, line, least, most in expected:
        if not least <= len(lines_with(s.log(text), line)) <= most:
            raise Failure(f"not {least}-{most} line(s) with {line!r}")
    # The tracker that answers every datagram with a connect response got one announce
    # request for its one connect response, not an exchange without end.
    bad_log = s.log("bad-tracker.log")
    if "uloop: 1 connect responses" not in bad_log:
        raise Failure("the looping tracker was never reached")
    if "uloop: 10 connect responses" in bad_log:
        raise Failure("the host answers connect responses without end")


# Storage ------------------------------------------------------------------------------------
# These run in a mount namespace of their own (main re-executes the script under unshare -m),
# so their tmpfs mounts are private and go away with the test.

def scenario_storage_readonly(s):
    root = s.content("album", {"a.bin": 200_000, "b/c.bin": 300_000})
    torrent = s.make_torrent(root)
    one = s.make_torrent(s.content("one.bin", {"one.bin": 100_000}))
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    tmp = s.tmpfs("kelvara-tmp", "ro,size=1m")
    host, _ = s.start_host(torrent, one, tmp=tmp)
    # No torrent can store anything: the host ends at the start, with the reason in words.
    try:
        status = host.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the host goes on with a read-only storage folder")
    said = (f"kelvara: {torrent}: storage: cannot create directory {storage_of(tmp)}: "
            "Read-only file system; nothing is stored")
    if status != 1 or lines_with(s.log("kelvara.err"), said) != [said]:
        raise Failure(f"exit status {status}, not 1 with one line {said!r}")


def scenario_storage_full(s):
    # 2 MiB of room for three files: the one in the middle does not fit. The first file is one
    # piece (of two blocks): the scan for blocks starts at it and meets the middle file's
    # pieces next, which must not fill the peer's queue with requests for blocks that can
    # never be stored.
    piece = 32768
    files = {"a.bin": piece, "big.bin": 90 * piece, "c.bin": 600_000 + 11}
    root = s.content("album", files)
    torrent = s.make_torrent(root, piece_log=15)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    tmp = s.tmpfs("kelvara-tmp", "size=2m")

    def served(name):
        with open(os.path.join(root, name), "rb") as f:
            return http_get(f"/{h}/files/album/{name}")[1] == f.read()

    store = storage_of(tmp)
    host, _ = s.start_host(torrent, tmp=tmp)
    for name in ("a.bin", "c.bin"):
        wait(lambda: same_tree(os.path.join(root, name), os.path.join(storage_of(tmp), "album", name)), 30,
             name, s)
        wait(lambda: answers(f"/{h}/files/album/{name}"), 10, name + " served", s)
        if not served(name):
            raise Failure(name + " is not served as it is")
    refused = lines_with(s.log("kelvara.err"), f"storage: cannot open {store}/album/big.bin")
    if len(refused) != 1 or "No space left on device" not in refused[0]:
        raise Failure("the full disk is not reported once, with its cause")
    alive(host)
    s.stop(host)

    # A second run on the same storage, now full to the last page, with a second torrent
    # whose file an earlier run left at its full length without its blocks (a sparse file):
    # reading its holes would need pages the file system no longer has. It waits from the start
    # (the start-up check reads it); the album is found by verification, big.bin waits
    # again when its first block comes, nothing is downloaded.
    with open(os.path.join(tmp, "filler"), "wb") as f:
        try:
            while True:
                f.write(bytes(65536))
                f.flush()
        except OSError:
            pass
    left = s.content("left.bin", {"left.bin": 1_000_000})
    left_torrent = s.make_torrent(left)
    with open(os.path.join(store, "left.bin"), "wb") as f:
        f.truncate(1_000_000)
    host, _ = s.start_host(torrent, left_torrent, name="again", tmp=tmp)
    for name in ("a.bin", "c.bin"):
        wait(lambda: answers(f"/{h}/files/album/{name}"), 15, name + " served again", s)
        if not served(name):
            raise Failure(name + " is not served as it is after the restart")
    wait(lambda: lines_with(s.log("again.err"), f"storage: cannot open {store}/album/big.bin"),
         15, "big.bin waiting again", s)
    err = s.log("again.err")
    if len(lines_with(err, f"storage: cannot open {store}/album/big.bin")) != 1:
        raise Failure("big.bin does not wait once again")
    if len(lines_with(err, f"storage: cannot reserve space for {store}/left.bin: No space left "
                           "on device")) != 1:
        raise Failure("the sparse file does not wait once, with its cause")
    if lines_with(s.log("again.log"), " downloaded"):
        raise Failure("pieces were downloaded again")
    alive(host)


def fill(path, leave=0):
    """A dummy file at PATH that takes all the free room of its file system but LEAVE bytes."""
    st = os.statvfs(os.path.dirname(path))
    room = st.f_bavail * st.f_frsize - leave
    with open(path, "wb") as f:
        try:
            while room > 0:
                room -= f.write(bytes(min(room, 65536)))
                f.flush()
        except OSError:
            pass


def storage_state(h):
    return json.loads(http_get(f"/{h}/status.json")[1])


def scenario_storage_recovers(s):
    # 4 MiB of room and 64 inodes. First no inode is left, so the storage folder itself cannot
    # be made, and a dummy file takes the room for a file of 3 MB; then a folder whose second
    # file runs out of room part way, once its blocks have begun to come. Each waits, says
    # why, fetches nothing it cannot keep, and completes once the dummies go.
    tmp = s.tmpfs("kelvara-tmp", "size=4m,nr_inodes=64")
    store = storage_of(tmp)
    clip = s.content("clip.bin", {"clip.bin": 3_000_000 + 7})
    clip_torrent = s.make_torrent(clip)
    h = info_hash(clip_torrent)
    album = s.content("album", {"a.bin": 300_000, "b.bin": 3_000_000 + 3})
    album_torrent = s.make_torrent(album, piece_log=15)
    g = info_hash(album_torrent)
    s.tracker([h, g])
    dummy = os.path.join(tmp, "dummy")
    fill(dummy, leave=1 << 20)
    inodes = []
    try:
        while True:
            inodes.append(os.path.join(tmp, f"inode-{len(inodes)}"))
            open(inodes[-1], "wb").close()
    except OSError:
        inodes.pop()
    s.seeder(clip_torrent, "127.0.0.11")
    host, _ = s.start_host(clip_torrent, tmp=tmp)
    waits = (f"storage: cannot open {store}/clip.bin: cannot create directory {store}: "
             "No space left on device; waiting")
    wait(lambda: lines_with(s.log("kelvara.err"), waits), 30, "the wait for the folder", s)
    wait(lambda: "No space left on device" in (storage_state(h)["storage"] or ""), 10,
         "status.json saying why storage waits", s)
    # The folder can be made now, not the file: it still waits, for another reason.
    for name in inodes:
        os.remove(name)
    wait(lambda: (storage_state(h)["storage"] or "").startswith(f"cannot open {store}/clip.bin: "
                                                                 "No space left on device"),
         10, "status.json saying the file does not fit", s)
    time.sleep(2 * 3 + 1)  # two tries more, every 3 s
    state = storage_state(h)
    if state["state"] != "waiting for storage" or state["state_reason"] != state["storage"]:
        raise Failure(f"state {state['state']!r} ({state['state_reason']!r}) while storage waits")
    if state["pieces_have"] != 0 or os.path.exists(os.path.join(store, "clip.bin")):
        raise Failure(f"pieces kept while the file cannot be made: {state['pieces_have']}")
    told = [line for line in s.log("kelvara.err").splitlines() if line.startswith("storage: ")]
    if told != [waits + ", tried again every 3 seconds"]:
        raise Failure(f"the wait is not told once: {told}")
    alive(host)
    os.remove(dummy)
    wait(lambda: same_tree(clip, os.path.join(store, "clip.bin")), 60,
         "the download once room came back", s)
    wait(lambda: storage_state(h)["storage"] is None, 10, "the storage words cleared", s)
    state = storage_state(h)
    if state["pieces_have"] != state["piece_count"] or state["hash_failures"] != 0:
        raise Failure(f"after the wait: {state['pieces_have']}/{state['piece_count']} pieces, "
                      f"{state['hash_failures']} hash failures")
    s.stop(host)
    os.remove(os.path.join(store, "clip.bin"))

    # The room runs out part way through a file: its reservation fails (steps of 1 MiB), the
    # blocks that come meanwhile are not kept, and no piece is counted that is not on disk.
    s.seeder(album_torrent, "127.0.0.12", extra=("--rate", "300000"))
    host, _ = s.start_host(album_torrent, name="again", tmp=tmp)
    b = os.path.join(store, "album", "b.bin")
    wait(lambda: os.path.exists(b) and os.stat(b).st_blocks > 0, 30, "b.bin begun", s)
    fill(dummy)
    short = f"storage: cannot reserve space for {b}: No space left on device; waiting"
    wait(lambda: lines_with(s.log("again.err"), short), 30, "the wait for room in b.bin", s)
    wait(lambda: "No space left on device" in (storage_state(g)["storage"] or ""), 10,
         "status.json saying why storage waits", s)
    time.sleep(4)
    # Every piece counted meanwhile is on disk as the seeder has it (blocks that came for the
    # waiting file were not kept).
    state = storage_state(g)
    have = int(state["have"], 16) if state["have"] else 0
    bits = len(state["have"]) * 4
    source = b"".join(open(os.path.join(album, n), "rb").read() for n in ("a.bin", "b.bin"))
    # a.bin may not be made yet: no block of it came before the room ran out (it reads as
    # zeros then, so a piece counted in it would show as not on disk).
    stored = b"".join(open(os.path.join(store, "album", n), "rb").read()
                      if os.path.exists(os.path.join(store, "album", n))
                      else bytes(os.path.getsize(os.path.join(album, n))) for n in ("a.bin", "b.bin"))
    piece = 1 << 15
    wrong = [i for i in range(state["piece_count"]) if have >> (bits - 1 - i) & 1 and
             stored[i * piece:(i + 1) * piece] != source[i * piece:(i + 1) * piece]]
    if wrong or state["pieces_have"] == state["piece_count"]:
        raise Failure(f"while b.bin cannot grow: {state['pieces_have']}/{state['piece_count']} "
                      f"pieces, {len(wrong)} of them not on disk")
    os.remove(dummy)
    for name in ("a.bin", "b.bin"):
        wait(lambda: same_tree(os.path.join(album, name), os.path.join(store, "album", name)),
             60, name + " once room came back", s)
    wait(lambda: storage_state(g)["storage"] is None, 10, "the storage words cleared", s)
    state = storage_state(g)
    if state["pieces_have"] != state["piece_count"] or state["hash_failures"] != 0:
        raise Failure(f"after the wait: {state['pieces_have']}/{state['piece_count']} pieces, "
                      f"{state['hash_failures']} hash failures")
    if len(lines_with(s.log("again.err"), f"storage: {b} can be stored again")) != 1:
        raise Failure("the end of the wait is not told once")
    alive(host)


# Two hosts ----------------------------------------------------------------------------------

def scenario_two_hosts(s):
    root = s.content("clip.bin", {"clip.bin": 2_000_000 + 5})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    # The first host holds 127.0.0.1:5700 with a torrent of its own that nobody seeds.
    other = s.make_torrent(s.content("other.bin", {"other.bin": 50_000}))
    s.tracker([h, info_hash(other)])
    runtime = s.path("run")
    os.makedirs(runtime, mode=0o700)
    env = {"XDG_RUNTIME_DIR": runtime}
    first, first_tmp = s.start_host(other, name="first", env=env)
    wait(lambda: answers("/"), 10, "the first host's HTTP server", s)

    # A second one hands its torrent over and ends at once: the first downloads it from a
    # libtorrent seeder and serves it on 127.0.0.1:5700.
    s.seeder(torrent, "127.0.0.11")
    second, second_tmp = s.start_host(torrent, name="second", env=env)
    try:
        status = second.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the second host did not end")
    if status != 0:
        raise Failure(f"the second host ended with {status}")
    s.host = first  # the one whose life the waits below watch
    if "bind() failed" in s.log("second.err") or os.listdir(second_tmp):
        raise Failure("the second host ran an engine of its own")
    wait(lambda: same_tree(root, os.path.join(storage_of(first_tmp), "clip.bin")), 60,
         "the first host's download of the handed-over torrent", s)
    if h.encode() not in http_get("/")[1]:
        raise Failure("127.0.0.1:5700 does not list the handed-over torrent")

    # The seeder goes: a libtorrent leecher gets the file from the first host alone.
    seeder = next(p for p in s.processes if SEEDER in p.args)
    s.stop(seeder)
    os.makedirs(s.path("leech"))
    s.start([PYTHON, SEEDER, torrent, s.path("leech"), "127.0.0.21", str(free_port()), "--leech",
             "--seconds", "100"], "leech.log")
    wait(lambda: same_tree(root, s.path("leech", "clip.bin")), 60, "the leecher", s)
    alive(first)


# The HTTP server's strangers -------------------------------------------------------------

POST_PAGE = os.path.join(HERE, "post_page.mjs")


# The slowest answer to GET / still counted as "within seconds": loose, on two busy CPUs too;
# the figure itself is printed.
ANSWER_BOUND = 5.0


def timed_get(path="/"):
    """Seconds until the answer to a GET of PATH is complete (at most 30)."""
    started = time.time()
    try:
        http_get(path, timeout=30)
    except OSError as e:
        raise Failure(f"GET {path} was not answered: {e}")
    return time.time() - started


def scenario_http_strangers(s):
    """While a rate-limited libtorrent seeder feeds the host, HTTP clients hold unfinished
    requests, post bodies, keep many connections idle, and a page of another origin in
    Chromium posts to the server: the download goes on and the torrent list is answered
    within seconds throughout."""
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 7})
    torrent = s.make_torrent(root, piece_log=16)
    s.tracker([info_hash(torrent)])
    s.seeder(torrent, "127.0.0.11", extra=("--rate", "500000"))
    host, tmp = s.start_host(torrent)
    wait(lambda: answers("/"), 10, "the HTTP server", s)
    held = []
    for request in [b"GET / HTTP/1.1\r\n", b"GET /x HTTP/1.1\r\nHost: localhost\r\n",
                    b"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc",
                    b"POST /quit HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nbody"]:
        c = socket.create_connection(("127.0.0.1", 5700))
        c.sendall(request)
        held.append(c)
    for _ in range(100):
        held.append(socket.create_connection(("127.0.0.1", 5700)))
    page = s.start(["node", POST_PAGE, str(free_port()), "15"], "post-page.log")
    # Chromium starts slowly on busy CPUs: the bounds here are for a standstill, not a speed.
    wait(lambda: "posted" in s.log("post-page.log"), 90, "the posting page", s)
    started = time.time()
    slowest = 0.0
    while not same_tree(root, os.path.join(storage_of(tmp), "clip.bin")):
        if time.time() - started > 90:
            raise Failure(f"the download did not complete in 90 s beside the strangers "
                          f"(status: {s.log_lines('kelvara.err')[-1:]})")
        slowest = max(slowest, timed_get())
        alive(host)
        time.sleep(0.5)
    took = time.time() - started
    print(f"download complete {took:.1f} s after the strangers came (3 MB at 500 kB/s); "
          f"slowest answer to GET / {slowest:.2f} s")
    if slowest > ANSWER_BOUND:
        raise Failure(f"GET / took {slowest:.2f} s beside the strangers")
    try:
        page.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("the posting page did not end")
    print(s.log("post-page.log").strip())
    for c in held:
        c.close()
    alive(host)


# HTTP clients that hold what they are given ---------------------------------------------------

def served_file(s, size):
    """A torrent of one file of SIZE bytes, complete in the storage of a TMPDIR before the host
    starts (a copy): the torrent and the TMPDIR."""
    root = s.content("film.bin", {"film.bin": size})
    torrent = s.make_torrent(root, piece_log=18)
    tmp = s.path("kelvara-tmp")
    os.makedirs(storage_of(tmp))
    os.chmod(storage_of(tmp), 0o700)
    subprocess.run(["cp", root, storage_of(tmp)], check=True)
    return torrent, tmp, root


def raw_get(target, headers="", receive_buffer=0):
    c = socket.socket()
    if receive_buffer:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    c.connect(("127.0.0.1", 5700))
    c.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{headers}\r\n".encode())
    return c


def read_all(c, seconds):
    """Everything C receives until the server closes (b"" with the reset error on a reset)."""
    c.settimeout(seconds)
    got = b""
    try:
        while chunk := c.recv(65536):
            got += chunk
    except ConnectionResetError:
        return None
    return got


SEND_TIMEOUT = 3


def scenario_http_slots(s):
    torrent, tmp, root = served_file(s, 16 * 1024 * 1024)
    h = info_hash(torrent)
    target = f"/{h}/files/film.bin"
    host, _ = s.start_host(torrent, tmp=tmp, env={"KELVARA_HTTP_SEND_TIMEOUT": str(SEND_TIMEOUT)})
    wait(lambda: answers("/"), 10, "the HTTP server", s)
    wait(lambda: http_get(f"/{h}/status.json")[1].count(b'"pieces_have":64') == 1, 30,
         "the file checked", s)
    # Small receive buffers: each answer stops with most of the file unsent.
    held = [raw_get(target, receive_buffer=4096) for _ in range(256)]
    began = time.time()
    results = {}

    def other(i):
        started = time.time()
        try:
            status = http_get("/", timeout=30)[0]
        except OSError as e:
            status = str(e)
        results[i] = (status, time.time() - started)

    others = [threading.Thread(target=other, args=(i,)) for i in range(40)]
    for t in others:
        t.start()
    for t in others:
        t.join(60)
    waits = sorted(w for _, w in results.values())
    print(f"40 requests beside 256 unread answers: answered after {waits[0]:.1f} to "
          f"{waits[-1]:.1f} s")
    failed = [r for r, _ in results.values() if r != 200]
    if len(results) < 40 or failed:
        raise Failure(f"{40 - len(results) + len(failed)} of the 40 requests failed: {failed[:3]}")
    # Reading would count as taking bytes: only once the host has closed every one of them.
    closes = lambda: sum(int(n) for n in re.findall(  # noqa: E731
        r"^HTTP server: (\d+) clients? took no byte in ", s.log("kelvara.err"), re.M))
    wait(lambda: closes() >= 256, 30, "the unread answers closed", s)
    reset = sum(read_all(c, 30) is None for c in held)
    print(f"{reset} of the 256 reset, {time.time() - began:.1f} s after they came")
    for c in held:
        c.close()
    if reset != 256:
        raise Failure(f"{256 - reset} of the unread answers were not reset")
    # The player that was paused asks again, with a range.
    again = read_all(raw_get(target, "Range: bytes=1000000-1000099\r\n"), 10)
    with open(root, "rb") as f:
        f.seek(1000000)
        if not again.startswith(b"HTTP/1.0 206 ") or not again.endswith(f.read(100)):
            raise Failure(f"the range asked again was not served: {again[:80]!r}")
    alive(host)
    s.stop(host)
    errors = s.log("kelvara.err")
    print(f"the error stream: {len(errors)} bytes")
    waited = lines_with(errors, "client slots taken for")
    closed = [int(n) for n in re.findall(r"^HTTP server: (\d+) clients? took no byte in "
                                         f"{SEND_TIMEOUT} s; closed$", errors, re.M)]
    print("\n".join(waited + lines_with(errors, "took no byte")))
    if len(waited) != 1 or not re.search(r"; (\d+) connections waited for one$", waited[0]):
        raise Failure(f"not one line for the wait: {waited}")
    if int(re.search(r"; (\d+) connections", waited[0]).group(1)) < 40:
        raise Failure(f"fewer than the 40 counted: {waited[0]}")
    if sum(closed) != 256 or len(closed) > 4:
        raise Failure(f"the closes not told in a few lines: {closed}")
    if len(errors) > 4096:
        raise Failure(f"{len(errors)} bytes on the error stream")


DRIPPERS = 50


def scenario_http_drip(s):
    torrent, tmp, root = served_file(s, 1024 * 1024)
    h = info_hash(torrent)
    host, _ = s.start_host(torrent, tmp=tmp)
    wait(lambda: answers("/"), 10, "the HTTP server", s)
    # A request is complete at the end of its first header line: one long line, whose value
    # is its first word.
    requests = [f"GET /{h}/files/film.bin HTTP/1.1\r\nRange: bytes={i * 100}-{i * 100 + 99} "
                f"{'v' * 1500}\r\n".encode() for i in range(DRIPPERS)]
    drippers = []
    for _ in range(DRIPPERS):
        c = socket.create_connection(("127.0.0.1", 5700))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        drippers.append(c)
    spent, began = harness.cpu_seconds(host.pid), time.time()
    slowest = 0.0
    # A byte of each request in turn, each its own segment; GET / now and then. The whole drip
    # takes a second or two, well within the request timeout also on busy CPUs.
    for at in range(max(map(len, requests))):
        for c, r in zip(drippers, requests):
            if at < len(r):
                c.send(r[at:at + 1])
        if at % 300 == 0:
            slowest = max(slowest, timed_get())
    seconds = time.time() - began
    cpu = (sum(harness.cpu_seconds(host.pid)) - sum(spent)) / seconds
    with open(root, "rb") as f:
        content = f.read()
    wrong = 0
    for i, c in enumerate(drippers):
        got = read_all(c, 10) or b""
        wrong += not (got.startswith(b"HTTP/1.0 206 ") and
                      got.endswith(content[i * 100:i * 100 + 100]))
        c.close()
    # What the host read at a time: a drip, not the requests whole.
    reads = len(re.findall(r"^http_client::onread\(\): \d+ bytes available$",
                           s.log("kelvara.log"), re.M))
    print(f"{DRIPPERS} requests of {len(requests[-1])} bytes dripped over {seconds:.1f} s in "
          f"{reads} reads: the host at {100 * cpu:.0f}% of a CPU, the slowest GET / "
          f"{slowest:.3f} s")
    if reads < 5 * DRIPPERS:
        raise Failure("the requests reached the host nearly whole, not dripped")
    if wrong:
        raise Failure(f"{wrong} dripped requests not answered with their range")
    if slowest > ANSWER_BOUND:
        raise Failure(f"GET / took {slowest:.2f} s beside the drip")
    alive(host)


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}


def main():
    name = sys.argv[2]
    if name.startswith("storage_") and "KELVARA_FAULTS_PRIVATE" not in os.environ:
        # Mounts of the test's own, in a namespace that goes away with it.
        probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "none", "/mnt"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            if name == "storage_recovers":
                # Nothing else shows storage coming back: a machine without mounts fails it.
                print(f"{name}: FAILED: a tmpfs cannot be mounted in a private mount namespace "
                      f"here (run as root): {probe.stderr.strip()}")
                return 1
            print(f"{name}: skipped, no private mounts here: {probe.stderr.strip()}")
            return SKIP
        return subprocess.run(["unshare", "-m", PYTHON, *sys.argv],
                              env=dict(os.environ, KELVARA_FAULTS_PRIVATE="1")).returncode
    return harness.run(Faults, SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
