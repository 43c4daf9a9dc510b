#!/usr/bin/python3
"""Kelvara as a user meets it, from the outside, with libtorrent seeders and an opentracker
on loopback.

usage: streaming.py KELVARA SCENARIO

  priority     two torrents at once, one read by an HTTP client: while the client reads, the
               read torrent's pieces arrive and the other's do not; the other goes on once the
               client has gone
  restart      a partial download, SIGTERM, then a second run on the same TMPDIR: the pieces of
               the first run are found by verification and not downloaded again
  restart_complete  a second run on the complete data of 1 GiB: the status line shows every
               piece within seconds, and range requests are answered while the check runs
  run_sources  the README's `scripts/run --headless SOURCE` with a .torrent file, a magnet link
               (peers through its tracker) and a bare info hash (peers through the host's own
               tracker answer, http://127.0.0.1:5700/announce, which the seeder's torrent names)
  demo         `scripts/run` alone: the demonstration's viewer downloads its video from the
               rate-limited seeder over many seconds, its storage passing through many states
               in between, while an HTTP client reads the video from the start as it arrives

Each host holds 127.0.0.1:5700, so the port must be free before it starts; every wait is
bounded and everything started is stopped by its process id, also on failure. Pieces "in
storage" are counted by hashing the storage file against the torrent, independently of what
the host reports.
"""
import glob
import hashlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import Failure, free_port, info_hash, storage_of, wait  # noqa: E402

import libtorrent as lt  # noqa: E402

BASE = "http://127.0.0.1:5700"
PIECE_LOG = 18  # 256 KiB pieces
PIECE = 1 << PIECE_LOG


def note(text):
    print(f"[{time.monotonic() - STARTED:5.1f} s] {text}", flush=True)


STARTED = time.monotonic()


def http_get(path, timeout=2):
    with urllib.request.urlopen(BASE + path, timeout=timeout) as r:
        return r.read()


def torrent_status(h):
    """The torrent's object of /H/status.json."""
    return json.loads(http_get(f"/{h}/status.json", timeout=5))


def port_answers():
    try:
        http_get("/", timeout=1)
        return True
    except OSError:
        return False


def piece_hashes(torrent):
    with open(torrent, "rb") as f:
        pieces = lt.bdecode(f.read())[b"info"][b"pieces"]
    return [pieces[i:i + 20] for i in range(0, len(pieces), 20)]


def pieces_in_storage(hashes, path, piece=PIECE):
    """The indices of the pieces whose bytes in the (single) storage file match the torrent."""
    found = set()
    try:
        with open(path, "rb") as f:
            for i, h in enumerate(hashes):
                if hashlib.sha1(f.read(piece)).digest() == h:
                    found.add(i)
    except FileNotFoundError:
        pass
    return found


def compact(indices):
    out = []
    for v in sorted(indices):
        if out and v == out[-1][1] + 1:
            out[-1][1] = v
        else:
            out.append([v, v])
    return " ".join(str(a) if a == b else f"{a}-{b}" for a, b in out)


class Streaming(harness.Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        self.host_name = None

    def content(self, name, size):
        path = self.path("src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def make_torrent(self, root, announce=None, out=None):
        url = announce or f"http://127.0.0.1:{self.tracker_port}/announce"
        out = out or self.path(os.path.basename(root) + ".torrent")
        subprocess.run(["mktorrent", "-d", "-l", str(PIECE_LOG), "-a", url, "-o", out, root],
                       check=True, stdout=subprocess.DEVNULL)
        return out

    def start_host(self, sources, hashes, name="kelvara", command=None, tmp=None, env=None):
        """Starts the host on an empty (or the given) TMPDIR once 127.0.0.1:5700 is free, and
        waits until its torrent list names every hash. stdout to NAME.log, stderr to NAME.err."""
        if port_answers():
            raise Failure("127.0.0.1:5700 already answers: another host is running")
        tmp = tmp or self.path(name + "-tmp")
        os.makedirs(tmp, exist_ok=True)
        out = open(self.path(name + ".log"), "wb")
        err = open(self.path(name + ".err"), "wb")
        env = dict(env or os.environ, TMPDIR=tmp + "/")
        self.host = subprocess.Popen((command or [self.kelvara]) + ["--headless", *sources],
                                     stdout=out, stderr=err, env=env)
        self.processes.append(self.host)
        self.host_name = name

        def listed():
            self.check_host_alive()
            if "bind() failed" in self.text(name + ".err"):
                raise Failure("the host could not bind 127.0.0.1:5700")
            try:
                lines = http_get("/", timeout=1).decode().split()
            except OSError:
                return False
            missing = [h for h in hashes if h not in lines]
            if missing:
                raise Failure(f"127.0.0.1:5700 answers without {missing}: another host?")
            return True

        wait(listed, 60 if command else 10, "the host's HTTP server")
        return tmp

    def stop_host(self):
        """SIGTERM; the host must end with status 0 (the bound is generous: on a loaded machine
        the last announces and the exit take their time)."""
        self.host.send_signal(signal.SIGTERM)
        try:
            status = self.host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.host.kill()
            raise Failure("the host did not end within 30 s of SIGTERM")
        if status != 0:
            raise Failure(f"the host ended with status {status} after SIGTERM")
        wait(lambda: not port_answers(), 30, "127.0.0.1:5700 to be free again")

    def text(self, name):
        return self.log(name)

    def status(self, total):
        """The latest status line of the torrent with `total` pieces: pieces in place, or -1."""
        found = re.findall(rf"; (\d+)/{total} pieces downloaded", self.text(self.host_name + ".err"))
        return int(found[-1]) if found else -1

    def seeder(self, torrent, address, save=None, rate=0, log=None, tracked=True):
        """A libtorrent seeder; with `tracked`, returns once the tracker lists one more seed,
        so that a host started next finds it in its first announce."""
        port = free_port()
        log = log or f"seeder-{address}.log"
        extra = ["--rate", str(rate)] if rate else []
        h = info_hash(torrent)
        seeds = self.seeds(h) if tracked else 0
        self.start([harness.PYTHON, harness.SEEDER, torrent, save or self.path("src"), address,
                    str(port), "--seconds", "150", *extra], log)
        wait(lambda: "ready" in self.log(log), 15, "seeder ready")
        if tracked:
            wait(lambda: self.seeds(h) > seeds, 10, "the seeder's announce")
        return port

    def seeds(self, h):
        """The seeds opentracker lists for the info hash (its scrape answer)."""
        return harness.scrape(self.tracker_port, h)[0]


def failure_report(s):
    for name in sorted(os.listdir(s.dir)):
        if name.endswith(".err"):
            print(f"--- {name} (last lines)")
            print("\n".join(s.log(name).splitlines()[-4:]))
        elif name.endswith(".log"):
            lines = s.log(name).splitlines()
            keep = [l for l in lines if re.search(r"piece #\d+ downloaded|waiting for piece|"
                                                 r"in queue|connecting|metadata|announce\(|"
                                                 r"got request|HTTP server|Error|error", l)]
            print(f"--- {name}: {len(lines)} lines; some of them:")
            print("\n".join((keep[:6] + ["..."] + keep[-10:]) if len(keep) > 16 else keep))


def scenario_restart_complete(s):
    """A second run on the complete data of 1 GiB: the background check finds every piece
    within seconds while range requests are answered beside it."""
    piece_log, mib = 21, 1 << 20  # 2 MiB pieces, two slices each for the check
    size = 1024 * mib
    pieces = size >> piece_log
    block = random.Random(15).randbytes(mib)

    def expected(offset, length):
        """The content: each MiB is the block with its own index in its first 8 bytes."""
        out = bytearray()
        while length > 0:
            index, within = divmod(offset, mib)
            part = (index.to_bytes(8, "big") + block[8:])[within:within + length]
            out += part
            offset += len(part)
            length -= len(part)
        return bytes(out)

    started = time.monotonic()
    data = s.path("src", "big.bin")
    os.makedirs(os.path.dirname(data))
    with open(data, "wb") as f:
        for index in range(size // mib):
            f.write(index.to_bytes(8, "big") + block[8:])
    torrent = s.path("big.torrent")
    subprocess.run(["mktorrent", "-d", "-t", "2", "-l", str(piece_log), "-a",
                    f"http://127.0.0.1:{free_port()}/announce", "-o", torrent, data],
                   check=True, stdout=subprocess.DEVNULL)
    h = info_hash(torrent)
    note(f"1 GiB written and its torrent made in {time.monotonic() - started:.1f} s")

    # The content where storage keeps it, as if a first run had downloaded it all.
    tmp = s.path("first-tmp")
    os.makedirs(storage_of(tmp), mode=0o700)
    os.replace(data, os.path.join(storage_of(tmp), "big.bin"))

    s.start_host([torrent], [h], name="second", tmp=tmp)
    since = time.monotonic()
    answers = []  # (latency in ms, pieces verified when it came)
    rng = random.Random(18)

    def ask():
        """A range late in the file, where the check has not been yet: its latency."""
        s.check_host_alive()
        first = rng.randrange(size // 2, size - 65536)
        asked = time.monotonic()
        with socket.create_connection(("127.0.0.1", 5700), timeout=5) as c:
            c.sendall(f"GET /{h}/files/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                      f"Range: bytes={first}-{first + 65535}\r\n\r\n".encode())
            got = b""
            while chunk := c.recv(1 << 16):
                got += chunk
        latency = time.monotonic() - asked
        head, _, body = got.partition(b"\r\n\r\n")
        if b" 206 " not in head.split(b"\r\n", 1)[0] or body != expected(first, 65536):
            raise Failure(f"range {first}-{first + 65535} answered with {head[:60]!r} and "
                          f"{len(body)} bytes, not the content")
        return latency * 1000

    def figures(latencies):
        latencies = sorted(latencies)
        return (f"median {latencies[len(latencies) // 2]:.1f} ms, longest {latencies[-1]:.1f} ms"
                if latencies else "-")

    while s.status(pieces) < pieces and time.monotonic() - since < 30:
        latency = ask()
        verified = len(re.findall(r"^verify\(\d+\)$", s.text("second.log"), re.M))
        answers.append((latency, verified))
        time.sleep(0.05)
    shown = time.monotonic() - since
    if s.status(pieces) < pieces:
        raise Failure(f"the status line shows {s.status(pieces)}/{pieces} pieces after 30 s")
    during = [latency for latency, verified in answers if verified < pieces]
    after = [ask() for _ in range(10)]
    note(f"every piece shown {shown:.1f} s after the host answered; {len(during)} of "
         f"{len(answers)} range requests answered during the check: {figures(during)}; "
         f"10 after it: {figures(after)}")
    if not during:
        raise Failure("no range request was answered while the check was still running")
    first_status = next(l for l in s.text("second.err").splitlines() if "pieces downloaded" in l)
    note(f"first status line: \"{first_status.strip()}\"")


class Reader:
    """An HTTP client that reads one file as fast as the host sends it, until closed."""

    def __init__(self, path):
        self.sock = socket.create_connection(("127.0.0.1", 5700), timeout=5)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:5700\r\n\r\n".encode())
        self.data = bytearray()
        self.closed = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.5)
        while not self.closed:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk

    def body(self):
        head, _, body = bytes(self.data).partition(b"\r\n\r\n")
        return head, body

    def close(self):
        self.closed = True
        self.thread.join(timeout=5)
        self.sock.close()


def scenario_priority(s):
    watched = s.content("watched.bin", 16 * 1024 * 1024)  # 64 pieces
    other = s.content("other.bin", 12 * 1024 * 1024)      # 48 pieces
    tw, to = s.make_torrent(watched), s.make_torrent(other)
    hw, ho = info_hash(tw), info_hash(to)
    s.tracker([hw, ho])
    # One seeder for each, each at 300 kB/s: about a minute for either torrent.
    s.seeder(tw, "127.0.0.11", rate=300_000)
    s.seeder(to, "127.0.0.12", rate=300_000)
    tmp = s.start_host([tw, to], [hw, ho])
    wh, oh = piece_hashes(tw), piece_hashes(to)

    def both():
        return (len(pieces_in_storage(wh, os.path.join(storage_of(tmp), "watched.bin"))),
                len(pieces_in_storage(oh, os.path.join(storage_of(tmp), "other.bin"))))

    # Both download until a client comes.
    wait(lambda: min(both()) >= 2, 30, "both torrents to have 2 pieces in storage", s)
    note(f"before the client: pieces in storage (watched, other) {both()}")
    reader = Reader(f"/{hw}/files/watched.bin")
    try:
        # Blocks already asked of the other torrent's seeder when the client came may still
        # land (as many as a second of its rate): its pieces then on their way (status.json's
        # "fetching") may complete; what must not is a piece begun after the client came. The
        # window opens once the read torrent has two pieces more than when the client came,
        # and closes once it has six more again (its seeder's 300 kB/s bring about four a
        # second); the host's status line tells when, storage what is there.
        came = s.status(64)
        begun = set(torrent_status(ho)["fetching"])
        wait(lambda: s.status(64) >= came + 2, 40, "the read torrent's first pieces for its "
             "client", s)
        w1, o1 = both()
        before = pieces_in_storage(oh, os.path.join(storage_of(tmp), "other.bin"))
        wait(lambda: s.status(64) >= w1 + 6, 60, "six more pieces of the read torrent", s)
        w2, o2 = both()
        fresh = pieces_in_storage(oh, os.path.join(storage_of(tmp), "other.bin")) - before - begun
        note(f"with the client: {w1, o1} -> {w2, o2}; status lines: watched "
             f"{s.status(64)}/64, other {s.status(48)}/48")
        head, body = reader.body()
        if not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0]:
            raise Failure(f"the reader's answer: {head[:80]!r}")
        with open(watched, "rb") as f:
            if f.read(len(body)) != body:
                raise Failure("the reader got other bytes than the file's")
        faults = []
        if len(fresh) > 1:
            queued = [int(n) for n in re.findall(r"^127\.0\.0\.12: (\d+)/\d+ in queue",
                                                 s.text("kelvara.log"), re.M)]
            faults.append(f"the torrent nobody reads went on downloading while the client read "
                          f"the other: {o1} -> {o2} pieces in storage, {sorted(fresh)} of them "
                          f"begun after the client came, while the read one gained "
                          f"{w2 - w1} (its status line said {s.status(48)}/48); the read "
                          f"torrent {w1} -> {w2}" +
                          (f"; up to {max(queued)} blocks were asked of the other's seeder at "
                           f"once" if queued else ""))
    finally:
        reader.close()
    note(f"client gone after {len(reader.data)} bytes")
    o3 = o2
    limit = time.time() + 15
    while time.time() < limit and o3 < o2 + 2:
        time.sleep(0.5)
        o3 = both()[1]
    note(f"without the client: other {o2} -> {o3}")
    if o3 < o2 + 2:
        faults.append(f"the other torrent did not go on once the client had gone: {o2} -> {o3} "
                      "pieces in storage in 15 s")
    if faults:
        raise Failure("; ".join(faults))


def scenario_restart(s):
    data = s.content("film.bin", 16 * 1024 * 1024)  # 64 pieces
    torrent = s.make_torrent(data)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11", rate=400_000)  # about 40 s for all of it
    tmp = s.start_host([torrent], [h], name="first")
    hashes = piece_hashes(torrent)
    storage = os.path.join(storage_of(tmp), "film.bin")
    wait(lambda: s.status(64) >= 16, 40, "16 pieces in the first run", s)
    s.stop_host()
    first = pieces_in_storage(hashes, storage)
    first_log = s.text("first.log")
    note(f"first run: {len(first)} pieces in storage ({compact(first)}), status "
         f"{s.status(64)}/64 at its end")
    if len(first) < 16:
        raise Failure(f"only {len(first)} pieces in storage after the first run reported 16")
    reported = {int(i) for i in re.findall(r"^piece #(\d+) downloaded$", first_log, re.M)}
    if not first <= reported:
        raise Failure(f"pieces in storage the first run never downloaded: {compact(first - reported)}")

    started = time.monotonic()
    s.start_host([torrent], [h], name="second", tmp=tmp)
    shown = None
    limit = time.time() + 15
    while time.time() < limit:
        if s.status(64) >= len(first):
            shown = time.monotonic() - started
            break
        time.sleep(0.1)
    wait(lambda: s.status(64) == 64, 60, "the rest of the download in the second run", s)
    log = s.text("second.log")
    second = [int(i) for i in re.findall(r"^piece #(\d+) downloaded$", log, re.M)]
    again = sorted(first & set(second))
    missing = set(range(64)) - first - set(second)
    verified = {int(i) for i in re.findall(r"^verify\((\d+)\)$", log, re.M)}
    lines = s.text("second.err").splitlines()
    first_status = next((l for l in lines if "pieces downloaded" in l), "")
    note(f"second run: first status line \"{first_status.strip()}\"; {len(first)} pieces shown "
         f"after {'%.1f s' % shown if shown is not None else 'more than 15 s'}")
    with open(data, "rb") as a, open(storage, "rb") as b:
        if a.read() != b.read():
            raise Failure("the file after the second run differs from the source")
    faults = []
    if again:
        faults.append(f"pieces of the first run downloaded again: {compact(again)}")
    if missing:
        faults.append(f"pieces neither in storage after the first run nor downloaded in the "
                      f"second: {compact(missing)}")
    if len(second) != len(set(second)):
        faults.append(f"pieces downloaded twice in the second run: "
                      f"{compact({i for i in second if second.count(i) > 1})}")
    if not first <= verified:
        faults.append(f"pieces of the first run never verified in the second: "
                      f"{compact(first - verified)}")
    if shown is None:
        faults.append(f"the status line did not show the {len(first)} pieces of the first run "
                      "within 15 s")
    if faults:
        raise Failure("; ".join(faults))


def scenario_run_sources(s):
    data = s.content("movie.bin", 3 * 1024 * 1024 + 4321)
    torrent = s.make_torrent(data)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    with open(data, "rb") as f:
        want = f.read()
    run = [os.path.join(TOP, "scripts", "run")]
    tr = urllib.parse.quote(f"http://127.0.0.1:{s.tracker_port}/announce", safe="")
    # The same content through the host's own tracker answer: the seeder's torrent names it.
    local = s.make_torrent(data, announce="http://127.0.0.1:5700/announce",
                           out=s.path("movie-local.torrent"))
    if info_hash(local) != h:
        raise Failure("the torrent naming the tracker answer has another info hash")
    for kind, source in (("torrent", torrent),
                         ("magnet", f"magnet:?xt=urn:btih:{h}&dn=movie.bin&tr={tr}"),
                         ("hash", h)):
        started = time.monotonic()
        s.start_host([source], [h], name=kind, command=run)
        if kind == "hash":
            # Nobody else knows this host: a seeder that announces to its tracker answer
            # hears of it and dials it.
            os.makedirs(s.path("local-seed"), exist_ok=True)
            os.link(data, s.path("local-seed", "movie.bin"))
            s.seeder(local, "127.0.0.12", save=s.path("local-seed"), log="seeder-local.log",
                     tracked=False)
        got = {}

        def served():
            s.check_host_alive()
            try:
                got["body"] = http_get(f"/{h}/files/movie.bin", timeout=30)
            except OSError as e:
                got["error"] = str(e)
                time.sleep(0.5)
                return False
            return True

        wait(served, 60, f"the file served by `scripts/run --headless {kind}`", s)
        if got["body"] != want:
            raise Failure(f"{kind}: {len(got['body'])} bytes served, not the file's")
        log = s.text(kind + ".log")
        if kind != "torrent" and "metadata ok" not in log:
            raise Failure(f"{kind}: no \"metadata ok\" line")
        if kind == "hash" and "got request: GET /announce?" not in log:
            raise Failure("hash: the seeder never asked the host's tracker answer")
        if kind == "magnet" and f"127.0.0.1:{s.tracker_port}" not in log:
            raise Failure("magnet: no announce to the link's tracker in the log")
        note(f"scripts/run --headless {kind}: the whole file served after "
             f"{time.monotonic() - started:.1f} s")
        s.stop_host()


def scenario_demo(s):
    if port_answers():
        raise Failure("127.0.0.1:5700 already answers: another host is running")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(TMPDIR=s.dir, KELVARA_DEMO_KEEP="1")
    demo = s.start([os.path.join(TOP, "scripts", "run")], "demo.log", env=env)
    hashes = []

    def running():
        if demo.poll() is not None:
            raise Failure(f"scripts/run ended with {demo.returncode}")

    def listed():
        running()
        try:
            hashes[:] = http_get("/").decode().split()
        except OSError:
            return False
        return bool(hashes)

    wait(listed, 120, "the demonstration's viewer on 127.0.0.1:5700")
    h = hashes[0]
    work = glob.glob(os.path.join(s.dir, "kelvara-demo-*"))
    if len(work) != 1:
        raise Failure(f"demonstration folders: {work}")
    with open(os.path.join(storage_of(os.path.join(work[0], "seeder")), "kelvara-demo.mp4"),
              "rb") as f:
        want = f.read()
    with open(os.path.join(work[0], "demo.torrent"), "rb") as f:
        info = lt.bdecode(f.read())[b"info"]
    piece, pieces = info[b"piece length"], info[b"pieces"]
    piece_hashes = [pieces[i:i + 20] for i in range(0, len(pieces), 20)]
    total = len(piece_hashes)
    storage = os.path.join(storage_of(os.path.join(work[0], "viewer")), "kelvara-demo.mp4")

    # A viewer opens the video at once and reads it as it comes; meanwhile the pieces in the
    # viewer's storage are counted twice a second until all are there.
    reader = Reader(f"/{h}/files/kelvara-demo.mp4")
    samples = []  # (seconds, pieces in storage, body bytes the reader has)
    try:
        limit = time.monotonic() + 100
        while True:
            running()
            count = len(pieces_in_storage(piece_hashes, storage, piece))
            samples.append((time.monotonic(), count, len(reader.body()[1])))
            if count == total:
                break
            if time.monotonic() > limit:
                raise Failure(f"{count}/{total} pieces in the viewer's storage after 100 s")
            time.sleep(0.5)
        wait(lambda: len(reader.body()[1]) >= len(want) or reader.thread.is_alive() is False,
             30, "the reader to get the whole video")
    finally:
        reader.close()
    head, body = reader.body()
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise Failure(f"the reader's answer: {head[:40]!r}")
    if body != want:
        raise Failure(f"the viewer served {len(body)} bytes, not the seeder's video")

    partial = [(t, n, b) for t, n, b in samples if 0 < n < total]
    counts = sorted({n for _, n, _ in partial})
    started = next(t for t, n, _ in samples if n > 0)
    took = samples[-1][0] - started
    read_early = [b for _, n, b in partial if n < total // 2]
    note(f"the demonstration's {len(want)} bytes ({total} pieces) arrived in {took:.1f} s "
         f"through {len(counts)} intermediate states; while half of them were missing the "
         f"reader had up to {max(read_early, default=0)} bytes")
    if took < 5 or len(counts) < 5:
        raise Failure(f"the video arrived at once, not while it plays: {took:.1f} s, "
                      f"{len(counts)} states in between")
    if max(read_early, default=0) < piece:
        raise Failure("the reader got nothing while half the pieces were missing")

    demo.send_signal(signal.SIGTERM)
    try:
        demo.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise Failure("the demonstration did not end within 10 s of SIGTERM")
    wait(lambda: not port_answers(), 5, "127.0.0.1:5700 to be free after the demonstration")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}


def stopped(signum, _frame):
    raise Failure(f"stopped by signal {signum}")


def main():
    kelvara, name = sys.argv[1], sys.argv[2]
    # Everything started is stopped also when the test is stopped.
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    s = Streaming(kelvara)
    try:
        SCENARIOS[name](s)
        print(f"{name}: ok in {time.monotonic() - STARTED:.1f} s")
        return 0
    except Failure as e:
        print(f"{name}: FAILED: {e}")
        failure_report(s)
        return 1
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
