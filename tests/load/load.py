#!/usr/bin/python3
"""The host's HTTP server under load while it downloads.

usage: load.py KELVARA [SECONDS]

A torrent of 256 MiB in two files: complete.mkv (160 MiB) is in the host's storage before it
starts, partial.mkv (96 MiB) comes from a libtorrent seeder limited to 1 MB/s, through an
opentracker, all on loopback. For SECONDS (default 60) 200 wrk connections ask for byte ranges
of complete.mkv, while a few dozen clients of this script read ranges part way and close or
reset, read small answers whole (half of them sending their header lines in two parts with a
pause, which the server answers before the second part has come), wait on partial.mkv's
missing pieces and go away, or connect and send nothing. Every byte any client receives is
checked against the source.

Every client of this script must get its answer: whole and clean where it reads to the end,
within 30 s of its connect. The one exception is a connection the kernel resets before the
server has seen it (see KERNEL_COUNTERS), which may happen as often as the kernel counts it.

Afterwards, once every client has gone: the host holds no connection on 127.0.0.1:5700 but
its listening socket, no more descriptors or mappings than before the load (a little slack
for peers), and its resident memory is back near where it was (VmRSS within 32 MiB); then a
second seeder without a limit joins, the download must complete, byte for byte the seeder's,
and the host must end cleanly on SIGTERM.

Printed for the record: the wrk summary, connect and first-byte times of this script's
clients, the kernel's listen-queue counters (the server listens with a backlog of 5 and takes
one connection per readable event, so connects overflow the queue and are retried by the
client's kernel), and what the host held before and after.
"""
import mmap
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "swarm"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import streaming  # noqa: E402
from harness import Failure, info_hash, same_tree, storage_of, wait  # noqa: E402

MiB = 1 << 20
COMPLETE = 160 * MiB
PARTIAL = 96 * MiB
PIECE = streaming.PIECE
SEEDER_RATE = 1_000_000
WRK_CONNECTIONS = 200
# How long one of this script's clients may wait for a connection and for the first byte of
# its answer before it counts as lost.
PATIENCE = 30
# How long the server reads what a client still sends once its answer is complete.
LINGER_SECONDS = 2
QUARANTINE_MIB = 8  # in a build with AddressSanitizer


def note(text):
    print(f"[{time.monotonic() - STARTED:5.1f} s] {text}", flush=True)


STARTED = time.monotonic()


def percentiles(values):
    if not values:
        return "none"
    v = sorted(values)
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]  # noqa: E731
    return (f"n={len(v)} p50={pick(0.5) * 1000:.0f} ms p90={pick(0.9) * 1000:.0f} ms "
            f"p99={pick(0.99) * 1000:.0f} ms max={v[-1] * 1000:.0f} ms")


# --- what the host holds -------------------------------------------------------------------

def socket_inodes_on_port(pid, port):
    """Inodes of the TCP sockets in the host's network namespace whose local port is `port`."""
    inodes = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def holdings(pid, storage):
    """Descriptors (all, and sockets on 127.0.0.1:5700), mappings (all, and of storage files),
    resident memory in KiB."""
    http = socket_inodes_on_port(pid, 5700)
    fds = http_fds = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        fds += 1
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m and m.group(1) in http:
            http_fds += 1
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read().splitlines()
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    kib = lambda name: int(status.get(name, "0 kB").split()[0])  # noqa: E731
    return {"fds": fds, "http_fds": http_fds, "maps": len(maps),
            "storage_maps": sum(1 for m in maps if storage in m),
            "rss": kib("VmRSS"), "anon": kib("RssAnon"), "file": kib("RssFile")}


def shown(h):
    return (f"{h['fds']} descriptors ({h['http_fds']} on port 5700), {h['maps']} mappings "
            f"({h['storage_maps']} of storage), VmRSS {h['rss'] // 1024} MiB (anonymous "
            f"{h['anon'] // 1024} MiB, file {h['file'] // 1024} MiB)")


# The kernel's counters of this network namespace that tell what happened to connects: the
# listen queue overflowing (the handshake's last ACK or a SYN dropped), and SYN cookies, which
# Linux answers with once a listener's queue of pending handshakes holds `backlog` of them.
# A cookie connection whose first segments were dropped at a full queue cannot be checked on a
# later segment: that segment is answered with a reset (SyncookiesFailed).
KERNEL_COUNTERS = ("ListenOverflows", "ListenDrops", "SyncookiesSent", "SyncookiesRecv",
                   "SyncookiesFailed", "TCPReqQFullDoCookies", "TCPReqQFullDrop")


def kernel_counters():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], map(int, values.split()[1:])))
            return {name: table.get(name, 0) for name in KERNEL_COUNTERS}
    return dict.fromkeys(KERNEL_COUNTERS, 0)


# --- this script's clients -----------------------------------------------------------------

class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []
        self.connect = []
        self.first_byte = []

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def fault(self, text):
        with self.lock:
            self.counts["fault"] = self.counts.get("fault", 0) + 1
            if len(self.faults) < 20:
                self.faults.append(text)


class Lost(Exception):
    pass


class ResetBeforeAnswer(Exception):
    """The connection was reset before a byte of the answer came (see KERNEL_COUNTERS)."""


class LateBeyondLinger(Exception):
    pass


class Clients:
    """Threads that play the kinds of client a browser's player is, until `deadline`."""

    def __init__(self, hex_hash, source, results, deadline):
        """`source`: the folder of the seeder's files."""
        self.base = f"/{hex_hash}/files/load/"
        self.files = {}
        for name in ("complete.mkv", "partial.mkv"):
            with open(os.path.join(source, name), "rb") as f:
                self.files[name] = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.results = results
        self.deadline = deadline
        self.threads = []
        self.local = threading.local()

    def start(self, kind, n):
        for i in range(n):
            t = threading.Thread(target=self.run, args=(kind, random.Random(f"{kind}{i}")),
                                 daemon=True)
            t.start()
            self.threads.append(t)

    def join(self):
        for t in self.threads:
            t.join(timeout=PATIENCE * 3)
        if any(t.is_alive() for t in self.threads):
            raise Failure("a client thread did not end")

    def run(self, kind, rng):
        step = getattr(self, kind)
        while time.monotonic() < self.deadline:
            try:
                step(rng)
                self.results.count(kind)
            except ResetBeforeAnswer:
                self.results.count("reset before any answer byte")
            except LateBeyondLinger:
                self.results.count("header lines later than the server waits")
            except Lost as e:
                self.results.fault(f"{kind}: {e}")
            except OSError as e:
                line = traceback.extract_tb(e.__traceback__)[-1]
                self.results.fault(f"{kind}: {e!r} in {line.name}(), line {line.lineno}")

    # -- connection helpers --

    def connect(self):
        began = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", 5700), timeout=PATIENCE)
        except OSError as e:
            raise Lost(f"no connection within {PATIENCE} s: {e!r}")
        self.results.connect.append(time.monotonic() - began)
        return s

    def request(self, rng, name, range_value=None, split=False):
        """Connects and sends a GET. The request line and the next header line already make
        a request the server answers; with `split` the other header lines come 0.1 to 0.3 s
        later, when the server may be done with its answer."""
        s = self.connect()
        first = f"GET {self.base}{name} HTTP/1.1\r\n" + \
            (f"Range: {range_value}\r\n" if range_value else "") + "Host: 127.0.0.1:5700\r\n"
        rest = "User-Agent: load.py\r\nAccept: */*\r\n\r\n"
        sent = time.monotonic()
        self.local.gap = 0
        try:
            if split:
                s.sendall(first.encode())
                time.sleep(rng.uniform(0.1, 0.3))
                s.sendall(rest.encode())
                self.local.gap = time.monotonic() - sent
            else:
                s.sendall((first + rest).encode())
        except (ConnectionResetError, BrokenPipeError):
            s.close()
            raise ResetBeforeAnswer()
        except OSError:
            s.close()
            raise
        return s, sent

    def head(self, s, sent):
        """The answer head and the first body bytes."""
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                raise Lost(f"no answer head within {PATIENCE} s")
            except ConnectionResetError:
                if not data:
                    raise ResetBeforeAnswer()
                raise Lost(f"reset after {len(data)} bytes of head")
            if not chunk:
                raise Lost(f"the connection closed after {len(data)} bytes of head")
            if not data:
                self.results.first_byte.append(time.monotonic() - sent)
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def check(self, what, offset, body, name="complete.mkv"):
        if self.files[name][offset:offset + len(body)] != body:
            raise Lost(f"{what}: bytes at {offset} (+{len(body)}) of {name} differ from the "
                       "seeder's")

    @staticmethod
    def reset(s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    # -- the kinds --

    def reader(self, rng):
        """A range of complete.mkv, read part way; then closed, or reset."""
        first = rng.randrange(COMPLETE)
        s, sent = self.request(rng, "complete.mkv", f"bytes={first}-")
        try:
            head, body = self.head(s, sent)
            if not head.startswith("HTTP/1.0 206 OK\r\n"):
                raise Lost(f"answer {head.splitlines()[0]!r} to a range")
            want = min(rng.choice((1, 4096, 65536, 1 * MiB, 8 * MiB)), COMPLETE - first)
            while len(body) < want:
                chunk = s.recv(min(want - len(body), 1 << 18))
                if not chunk:
                    raise Lost("the stream ended early")
                body += chunk
            self.check("reader", first, body)
        except BaseException:
            s.close()
            raise
        if rng.random() < 0.5:
            self.reset(s)
        else:
            s.close()

    def whole(self, rng):
        """A small answer read to its clean end: a range of complete.mkv, or the file list
        page; half of them with their header lines in two parts."""
        split = rng.random() < 0.5
        if rng.random() < 0.3:
            head, body = self.read_whole(rng, "", None, split)
            if not head.startswith("HTTP/1.1 200 OK\r\n") or \
                    body != b"complete.mkv\npartial.mkv\n":
                raise Lost(f"file list page {head!r} {body[:80]!r} (split {split})")
            return
        first = rng.randrange(COMPLETE)
        length = rng.choice((1, 100, 4096, 100_000, 1 * MiB))
        last = min(first + length, COMPLETE) - 1
        head, body = self.read_whole(rng, "complete.mkv", f"bytes={first}-{last}", split)
        if f"\r\nContent-Range: bytes {first}-{last}/{COMPLETE}\r\n" not in head:
            raise Lost(f"answer {head!r} to bytes={first}-{last}")
        if len(body) != last - first + 1:
            raise Lost(f"{len(body)} of {last - first + 1} bytes of bytes={first}-{last} "
                       f"(split {split})")
        self.check("whole", first, body)

    def read_whole(self, rng, name, range_value, split):
        s, sent = self.request(rng, name, range_value, split)
        port = s.getsockname()[1]
        body = bytearray()
        with s:
            head, first = self.head(s, sent)
            body += first
            try:
                self.rest(s, body)
            except ConnectionResetError:
                if self.local.gap >= LINGER_SECONDS:
                    # This client was slower with its late header lines than the server
                    # waits for them at the end of a connection.
                    raise LateBeyondLinger()
                raise Lost(f"reset after {len(body)} body bytes of {name or 'the file list'} "
                           f"{range_value or ''} from port {port}, split {split}, "
                           f"{time.monotonic() - sent:.2f} s after the request")
        return head, bytes(body)

    @staticmethod
    def rest(s, data):
        """Everything until the server's clean end of the connection, appended to `data`."""
        while True:
            chunk = s.recv(1 << 18)
            if not chunk:
                return
            data += chunk

    def waiter(self, rng):
        """partial.mkv from somewhere in its second half (from its start while the file is
        not ready: its first or last piece is missing): what is there arrives, then the
        stream stops at a missing piece; the client waits a while and goes (closes or
        resets)."""
        first = rng.randrange(PARTIAL // 2, PARTIAL)
        s, sent = self.request(rng, "partial.mkv", f"bytes={first}-")
        try:
            head, body = self.head(s, sent)
            s.settimeout(0.5)
            stalled = False
            limit = time.monotonic() + rng.uniform(0.5, 3)
            while time.monotonic() < limit:
                try:
                    chunk = s.recv(1 << 18)
                except socket.timeout:
                    stalled = True
                    continue
                if not chunk:
                    break
                body += chunk
            if stalled:
                self.results.count("waited on a missing piece")
            if head.startswith("HTTP/1.0 206 OK\r\n"):
                self.check("waiter", first, body, "partial.mkv")
            elif head.startswith("HTTP/1.0 200 OK\r\n"):
                self.check("waiter", 0, body, "partial.mkv")
            else:
                raise Lost(f"answer {head.splitlines()[0]!r} to a range of partial.mkv")
        finally:
            if rng.random() < 0.5:
                self.reset(s)
            else:
                s.close()

    def idle(self, rng):
        """A connection opened ahead of need, closed without a request."""
        s = self.connect()
        time.sleep(rng.uniform(0.2, 2))
        s.close()


# --- the scenario --------------------------------------------------------------------------

def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def run_wrk(url, seconds, out):
    lua = os.path.join(HERE, "ranges.lua")
    return subprocess.Popen(["wrk", "-t2", f"-c{WRK_CONNECTIONS}", f"-d{seconds}s", "--timeout",
                             "2s", "--latency", "-s", lua, url, "--", str(COMPLETE)],
                            stdout=out, stderr=subprocess.STDOUT)


def scenario(s, seconds):
    root = s.path("src", "load")
    s.content("load/complete.mkv", COMPLETE)
    s.content("load/partial.mkv", PARTIAL)
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11", rate=SEEDER_RATE)
    # complete.mkv is in place before the host starts: a copy, not a link, so that a stray
    # write of the host's would show.
    tmp = s.path("kelvara-tmp")
    storage = os.path.join(storage_of(tmp), "load")
    os.makedirs(storage)
    os.chmod(storage_of(tmp), 0o700)
    subprocess.run(["cp", os.path.join(root, "complete.mkv"), storage], check=True)
    env = None
    rss_allowance = 32 * 1024  # KiB
    if sanitized(s.kelvara):
        # AddressSanitizer holds freed memory back in a quarantine, 256 MiB of it by default,
        # which a busy host fills: a smaller one, allowed for (a freed chunk with its redzones
        # and the allocator's own records takes about twice its size).
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                   f":quarantine_size_mb={QUARANTINE_MIB}")
        rss_allowance += 2 * QUARANTINE_MIB * 1024
    s.start_host([torrent], [h], tmp=tmp, env=env)
    pid = s.host.pid
    pieces = (COMPLETE + PARTIAL) // PIECE
    # Pieces of partial.mkv in storage, hashed here (the host's status line counts only those
    # it has verified, when something asked for them).
    hashes = streaming.piece_hashes(torrent)[COMPLETE // PIECE:]
    downloaded = lambda: len(streaming.pieces_in_storage(  # noqa: E731
        hashes, os.path.join(storage, "partial.mkv")))
    wait(lambda: s.status(pieces) >= COMPLETE // PIECE and downloaded() >= 4, 60,
         "complete.mkv checked and the first pieces of partial.mkv", s)

    results = Results()
    # One client of each kind first, so that what the host sets up once is in the baseline.
    warm = Clients(h, root, results, time.monotonic() + 2)
    for kind in ("reader", "whole", "waiter", "idle"):
        warm.start(kind, 1)
    warm.join()
    if results.faults:
        raise Failure("before the load: " + "; ".join(results.faults))
    wait(lambda: holdings(pid, storage)["http_fds"] == 1, 15,
         "the warm-up clients to be gone", s)
    time.sleep(2)
    before = holdings(pid, storage)
    pieces_before = downloaded()
    counters_before = kernel_counters()
    note(f"before the load: {shown(before)}; {pieces_before}/{len(hashes)} pieces of "
         "partial.mkv in storage")

    wrk_out = open(s.path("wrk.out"), "wb")
    wrk = run_wrk(f"http://127.0.0.1:5700/{h}/files/load/complete.mkv", seconds, wrk_out)
    s.processes.append(wrk)
    results = Results()
    clients = Clients(h, root, results, time.monotonic() + seconds)
    for kind, n in (("reader", 8), ("whole", 8), ("waiter", 6), ("idle", 2)):
        clients.start(kind, n)
    peak = before
    while wrk.poll() is None:
        s.check_host_alive()
        now = holdings(pid, storage)
        if now["http_fds"] > peak["http_fds"]:
            peak = now
        time.sleep(1)
    wrk_out.close()
    clients.join()
    s.check_host_alive()
    counters = {k: v - counters_before[k] for k, v in kernel_counters().items()}
    pieces_after = downloaded()
    note("wrk:\n" + s.log("wrk.out").rstrip())
    note(f"this script's clients: {dict(sorted(results.counts.items()))}")
    note(f"connect: {percentiles(results.connect)}")
    note(f"first byte: {percentiles(results.first_byte)}")
    note(f"listen queue: {counters}; at most "
         f"{peak['http_fds'] - 1} connections held at once")
    note(f"the host's log: {os.path.getsize(s.path('kelvara.log')) // MiB} MiB")
    note(f"download during the load: {pieces_before} -> {pieces_after}/{len(hashes)} pieces of "
         "partial.mkv in storage")

    faults = list(results.faults)
    early = results.counts.get("reset before any answer byte", 0)
    if early > counters["SyncookiesFailed"]:
        faults.append(f"{early} connections reset before any answer byte, "
                      f"{counters['SyncookiesFailed']} of them by failed SYN cookies")
    done = re.search(r"(\d+) requests in", s.log("wrk.out"))
    if not done or int(done.group(1)) < WRK_CONNECTIONS:
        faults.append("wrk completed fewer requests than it had connections")
    # Every range wrk asks for lies inside the file: anything but a 206 is wrong.
    if "Non-2xx" in s.log("wrk.out"):
        faults.append("wrk had answers other than 2xx")
    if results.counts.get("whole", 0) < 8 or results.counts.get("reader", 0) < 8:
        faults.append("this script's clients completed too few requests")

    # Every client has gone; lingering ends and the per-second steps get a moment.
    try:
        wait(lambda: holdings(pid, storage)["http_fds"] == 1, 20,
             "the host to let go of every HTTP connection", s)
    except Failure as e:
        faults.append(f"{e}: {holdings(pid, storage)['http_fds'] - 1} left")
    # Peers come and go (the host drops one a second while it holds 55 sockets or more, and
    # connects again later): a few descriptors of slack. Storage views are cached, a handful.
    # The lingering ends and the per-second steps are waited for: until what the host holds
    # is back within the bounds below, or for at most 20 s.
    def settled():
        now = holdings(pid, storage)
        return (now["fds"] <= before["fds"] + 4 and now["rss"] <= before["rss"] + rss_allowance
                and now["maps"] - now["storage_maps"] <= before["maps"] - before["storage_maps"] + 8
                and now["storage_maps"] <= before["storage_maps"] + 16)
    try:
        wait(settled, 20, "what the host holds to settle", s)
    except Failure:
        pass  # said below, each figure on its own
    after = holdings(pid, storage)
    note(f"after the load: {shown(after)}")
    if after["fds"] > before["fds"] + 4:
        faults.append(f"descriptors: {before['fds']} before the load, {after['fds']} after")
    if after["maps"] - after["storage_maps"] > before["maps"] - before["storage_maps"] + 8:
        faults.append(f"mappings other than storage: {before['maps'] - before['storage_maps']} "
                      f"before the load, {after['maps'] - after['storage_maps']} after")
    if after["storage_maps"] > before["storage_maps"] + 16:
        faults.append(f"storage mappings: {before['storage_maps']} before the load, "
                      f"{after['storage_maps']} after")
    if after["rss"] > before["rss"] + rss_allowance:
        faults.append(f"VmRSS: {before['rss'] // 1024} MiB before the load, "
                      f"{after['rss'] // 1024} MiB after")

    # The rest of the download, from a seeder without a limit.
    s.seeder(torrent, "127.0.0.12")
    try:
        wait(lambda: same_tree(root, storage), 90, "the download to complete", s)
        note("the download is complete and the same as the seeder's")
    except Failure as e:
        faults.append(f"{e}: {downloaded()}/{len(hashes)} pieces of partial.mkv in storage")
    # A clean end; with AddressSanitizer its leak check runs at exit.
    try:
        s.stop_host()
    except Failure as e:
        faults.append(str(e))
    if faults:
        raise Failure("; ".join(faults))


def stopped(signum, _frame):
    raise Failure(f"stopped by signal {signum}")


def main():
    kelvara = sys.argv[1]
    # Everything started is stopped also when the test is stopped.
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    s = streaming.Streaming(kelvara)
    try:
        scenario(s, seconds)
        print(f"load: ok in {time.monotonic() - STARTED:.1f} s")
        return 0
    except Failure as e:
        print(f"load: FAILED: {e}")
        streaming.failure_report(s)
        return 1
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
