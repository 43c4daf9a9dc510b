#!/usr/bin/python3
"""Kelvara attacked as strangers would, beside a real libtorrent seeder whose download must keep
going while an HTTP client of 127.0.0.1:5700 keeps being answered.

usage: attacks.py KELVARA SCENARIO

  own_address      a tracker and a peer-exchange message list this process (127.0.0.1:5700, its
                   peer port, on two loopback addresses) and addresses no peer can have: none
                   is dialled, and one line names what each source had refused
  dns_silent       three tracker names whose DNS server never answers (a resolver file of the
                   test's own, in a mount namespace of its own): each lookup gives up after
                   15 s, and meanwhile nothing waits
  trackers_silent  a magnet link with 100 HTTP and 100 UDP trackers that never answer, and a
                   UDP tracker that forges answers: at most 8 announces under way, each given
                   up in bounded time, no forged peer dialled, the metadata and the download
                   come from the real tracker's seeder
  junk_peers       a tracker answers 174,000 junk addresses (1 MiB) before the seeder; another
                   names the seeder two seconds later: the seeder is dialled within seconds
  metadata_liar    a magnet link; the first peers lie about the metadata's size (one sends
                   noise of its size, one never answers): their sizes are given up and the
                   seeder's metadata is taken
  memory           1000 incoming connections each announce a 1 MiB message in a 5-byte head:
                   once the host has answered every one, its memory has grown by a few
                   megabytes, not by a gigabyte
  descriptors      under `ulimit -n 64`, connections to the peer port and to 5700 until the
                   host has no descriptor left: its acceptors pause instead of spinning (CPU
                   measured), and once the connections go, 5700 answers again
  idle_http        60 idle HTTP connections: no peer is dropped to make room for them; 60
                   peer connections after them are what the drop step counts: the newest goes

Every scenario prints what it measured: the slowest HTTP answer during the attack, pieces per
second of the download meanwhile, and its own figures. The bounds asserted are loose (answers
within 5 s): speed goals belong to the benchmarks.
"""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import faults  # noqa: E402
import harness  # noqa: E402
from faults import lines_with  # noqa: E402
from harness import PYTHON, Failure, free_port, info_hash, same_tree, storage_of, wait  # noqa: E402

ATTACK_PEER = os.path.join(HERE, "attack_peer.py")
BAD_TRACKER = faults.BAD_TRACKER
SKIP = 77
# The slowest answer still counted as "answered": loose, the figure itself is printed.
ANSWER_BOUND = 5.0


class Attacks(faults.Faults):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        self.dns = None

    def start_host(self, *sources, name="kelvara", tmp=None, files=None):
        """As Faults does; FILES limits the host's descriptors (ulimit -n)."""
        if files is None:
            return super().start_host(*sources, name=name, tmp=tmp)
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))  # noqa: E731
        tmp = tmp or self.path(name + "-tmp")
        os.makedirs(tmp, exist_ok=True)
        p = subprocess.Popen([self.kelvara, "--headless", *sources],
                             stdout=open(self.path(name + ".log"), "wb"),
                             stderr=open(self.path(name + ".err"), "wb"),
                             env=dict(os.environ, TMPDIR=tmp + "/"), preexec_fn=limit)
        self.processes.append(p)
        self.host = p
        return p, tmp

    def bad_trackers(self, *kinds, address="127.0.0.51"):
        """bad_tracker.py on ADDRESS with KIND:PORT[:PEERS] each; waits for it."""
        self.start([PYTHON, BAD_TRACKER, address, *kinds], "bad-tracker.log")
        wait(lambda: "ready" in self.log("bad-tracker.log"), 20, "the bad trackers")

    def attacker(self, mode, h, address, port, arg, log, seconds=60):
        self.start([PYTHON, ATTACK_PEER, mode, h, address, str(port), str(arg)], log)
        wait(lambda: "ready" in self.log(log), seconds, log, self)

    def seeded(self, h):
        """Waits until the opentracker counts a seeder of H (its scrape adds no peer)."""
        wait(lambda: harness.scrape(self.tracker_port, h)[0] > 0, 15, "the seeder's announce")

    def pieces(self):
        return len(re.findall(r"^piece #\d+ downloaded$", self.log("kelvara.log"), re.M))


def torrent_with(s, root, urls, piece_log=16):
    out = s.path(os.path.basename(root) + "-attacked.torrent")
    subprocess.run(["mktorrent", "-d", "-l", str(piece_log), *[a for u in urls for a in ("-a", u)],
                    "-o", out, root], check=True, stdout=subprocess.DEVNULL)
    return out


class Watch:
    """While the attack runs: an HTTP client asks for / every quarter second (its slowest answer
    is measured), and the pieces downloaded meanwhile are counted."""

    def __init__(self, s):
        self.s, self.slowest, self.asked, self.failed = s, 0.0, 0, []
        self.pieces_at_start, self.started = s.pieces(), time.time()
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            began = time.time()
            try:
                with urllib.request.urlopen("http://127.0.0.1:5700/", timeout=30) as r:
                    r.read()
            except OSError as e:
                self.failed.append(str(e))
            self.slowest = max(self.slowest, time.time() - began)
            self.asked += 1
            self.stop_flag.wait(0.25)

    def stop(self, what, need_progress=True):
        self.stop_flag.set()
        self.thread.join(40)
        seconds = time.time() - self.started
        pieces = self.s.pieces() - self.pieces_at_start
        print(f"{what}: {self.asked} HTTP answers, the slowest in {self.slowest:.3f} s; "
              f"{pieces} pieces in {seconds:.1f} s ({pieces / seconds:.1f}/s) meanwhile")
        if self.failed:
            raise Failure(f"HTTP requests failed during the attack: {self.failed[:3]}")
        if self.slowest > ANSWER_BOUND:
            raise Failure(f"an HTTP answer took {self.slowest:.1f} s during the attack")
        if need_progress and pieces == 0:
            raise Failure("the download stood still during the attack")


def wait_flood(s, n, seconds):
    """Until each of the N connections of the flood of flood.log has been answered by the host
    or closed unanswered, with at least nine in ten of them answered; returns the flood's last
    count. (On a loaded machine the host may end a connection whose handshake waited too long:
    the point is that the flood reached the host, not that every one of them was taken.)"""
    def settled():
        counts = re.findall(r"^flood: (\d+) answered, \d+ of them closed since, (\d+) refused$",
                            s.log("flood.log"), re.M)
        if not counts:
            return False
        answered, refused = map(int, counts[-1])
        return answered + refused >= n and answered >= 0.9 * n
    wait(settled, seconds, f"the host to answer {n} connections of the flood", s)
    return lines_with(s.log("flood.log"), "flood: ")[-1]


def dialled(s, address):
    return f"connecting to {address}\n" in s.log("kelvara.log")


def cpu_seconds(pid):
    return sum(harness.cpu_seconds(pid))


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def peer_port():
    """The host's peer port, from its own announce page."""
    with urllib.request.urlopen("http://127.0.0.1:5700/announce", timeout=5) as r:
        body = r.read()
    at = body.index(b"5:peers6:") + 9
    return struct.unpack(">H", body[at + 4:at + 6])[0]


def slow_seeder(s, torrent, rate):
    """A libtorrent seeder on 127.0.0.11, rate-limited so that the download lasts, of a copy of
    the torrent that names the real tracker alone (the same info dictionary, so the same
    torrent): the attacks are for the host. Returns once the tracker knows it."""
    root = os.path.join(s.path("src"), info_name(torrent))
    own = s.path("seeder-" + os.path.basename(torrent))
    if not os.path.exists(own):
        subprocess.run(["mktorrent", "-d", "-l", str(piece_log(torrent)), "-a",
                        f"http://127.0.0.1:{s.tracker_port}/announce", "-o", own, root],
                       check=True, stdout=subprocess.DEVNULL)
    if info_hash(own) != info_hash(torrent):
        raise Failure("the seeder's copy of the torrent differs")
    port = s.seeder(own, "127.0.0.11", extra=["--rate", str(rate)])
    s.seeded(info_hash(own))
    return port


def piece_log(torrent):
    with open(torrent, "rb") as f:
        data = f.read()
    at = data.index(b"12:piece lengthi") + 16
    return int(data[at:data.index(b"e", at)]).bit_length() - 1


def info_name(torrent):
    with open(torrent, "rb") as f:
        data = f.read()
    at = data.index(b"4:name") + 6
    length, rest = data[at:].split(b":", 1)
    return rest[:int(length)].decode()


# Item: own addresses ----------------------------------------------------------------------

def scenario_own_address(s):
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 17})
    pex_port, self_port = free_port(), harness.free_ports("127.0.0.51", 1)[0]
    # The tracker lists this process and the exchanging peer; the peer lists this process.
    s.bad_trackers(f"selfpeers:{self_port}:127.0.0.31:{pex_port}")
    torrent = torrent_with(s, root, [f"http://127.0.0.51:{self_port}/announce",
                                     f"http://127.0.0.1:{s.tracker_port}/announce"])
    h = info_hash(torrent)
    s.tracker([h])
    s.attacker("pex", h, "127.0.0.31", pex_port, "127.0.0.3:5700,0.0.0.0:1", "pex.log")
    slow_seeder(s, torrent, 250_000)
    host, tmp = s.start_host(torrent)
    wait(lambda: "pex sent" in s.log("pex.log"), 20, "the peer exchange", s)
    watch = Watch(s)
    # Both sources' lists refused, and the whole download beside them.
    sources = [f"tracker 127.0.0.51:{self_port}", "peer 127.0.0.31"]
    wait(lambda: all(f"from {source} not taken" in s.log("kelvara.err") for source in sources),
         20, "the refused addresses of both sources", s)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    watch.stop("tracker and peer exchange listing this process")
    s.stop(host)

    log, err = s.log("kelvara.log"), s.log("kelvara.err")
    for never in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.60", "0.0.0.0", "224.0.0.1",
                  "255.255.255.255"):
        if dialled(s, never):
            raise Failure(f"{never} was dialled")
    # Only the watching client ever reached the HTTP server: the host never dialled it.
    if len(lines_with(log, "HTTP client accepted")) != watch.asked:
        raise Failure("the HTTP server had clients other than the test's")
    reported = {
        f"tracker 127.0.0.51:{self_port}": ("8 addresses", "127.0.0.1:5700 (this process)"),
        "peer 127.0.0.31": ("3 addresses", "127.0.0.3:5700 (this process)"),
    }
    for source, (count, named) in reported.items():
        found = lines_with(err, f"from {source} not taken")
        if len(found) != 1 or count not in found[0] or named not in found[0]:
            raise Failure(f"not one line naming what {source} had refused: {found}")
    print("\n".join(lines_with(err, "add_peers:")))
    if not dialled(s, "127.0.0.31") or not dialled(s, "127.0.0.11"):
        raise Failure("a real peer was not dialled")


# Item: DNS that never answers ---------------------------------------------------------------

class SilentDns:
    """A DNS server on 127.0.0.53 that reads every query and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.53", 53))
        self.queries = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            self.sock.recvfrom(4096)
            self.queries += 1


def scenario_dns_silent(s):
    # A resolver file of the test's own: this namespace's /etc/resolv.conf only.
    conf = s.path("resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.53\noptions timeout:30 attempts:1\n")
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
    s.mounts.append("/etc/resolv.conf")
    dns = SilentDns()
    root = s.content("clip.bin", {"clip.bin": 4_000_000 + 3})
    names = ["http://tracker-1.kelvara.test:6969/announce", "udp://tracker-2.kelvara.test:6969",
             "http://tracker-3.kelvara.test/announce"]
    torrent = torrent_with(s, root, names + [f"http://127.0.0.1:{s.tracker_port}/announce"])
    s.tracker([info_hash(torrent)])
    slow_seeder(s, torrent, 200_000)
    host, tmp = s.start_host(torrent)
    wait(lambda: s.pieces() > 0, 20, "the first piece", s)
    watch = Watch(s)
    wait(lambda: len(lines_with(s.log("kelvara.err"), "within 15 s")) == 3, 25,
         "the lookups to give up", s)
    watch.stop("tracker names without an answer")
    err = s.log("kelvara.err")
    for i in (1, 2, 3):
        if len(lines_with(err, f"resolve: no answer for tracker-{i}.kelvara.test within 15 s")) != 1:
            raise Failure(f"tracker-{i}'s lookup is not given up once")
    if dns.queries < 3:
        raise Failure(f"the silent DNS server saw {dns.queries} queries")
    print(f"the silent DNS server read {dns.queries} queries")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)


# Item: trackers that never answer ---------------------------------------------------------

def scenario_trackers_silent(s):
    ports = harness.free_ports("127.0.0.51", 201)
    silent, usilent, forge = ports[:100], ports[100:200], ports[200]
    s.bad_trackers(*[f"silent:{p}" for p in silent], *[f"usilent:{p}" for p in usilent],
                   f"uforge:{forge}:")
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 5})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    slow_seeder(s, torrent, 150_000)
    # The real tracker, the forger, then the silent ones, HTTP and UDP in turn.
    urls = [f"http://127.0.0.1:{s.tracker_port}/announce", f"udp://127.0.0.51:{forge}"]
    for a, b in zip(silent, usilent):
        urls += [f"http://127.0.0.51:{a}/announce", f"udp://127.0.0.51:{b}"]
    magnet = f"magnet:?xt=urn:btih:{h}&dn=clip.bin" + "".join(
        "&tr=" + urllib.request.quote(u, safe="") for u in urls)
    host, tmp = s.start_host(magnet)
    wait(lambda: "metadata ok" in s.log("kelvara.log"), 30, "the metadata", s)
    watch = Watch(s)
    wait(lambda: lines_with(s.log("kelvara.err"), "udp_tracker: no answer from 127.0.0.51"), 70,
         "a silent UDP tracker given up", s)
    watch.stop("201 trackers that never answer or forge")
    err, bad = s.log("kelvara.err"), s.log("bad-tracker.log")
    most = max([int(n) for n in re.findall(r"silent: (\d+) at once", bad)] or [0])
    print(f"at most {most} silent HTTP announces at once; "
          f"{len(lines_with(err, 'within 30 s; announce abandoned'))} HTTP and "
          f"{len(lines_with(err, 'udp_tracker: no answer from'))} UDP announces given up")
    if not 1 <= most <= 8:
        raise Failure(f"{most} announces of one torrent under way at once")
    if not lines_with(err, "http_tracker: no answer from 127.0.0.51 within 30 s; announce abandoned"):
        raise Failure("no silent HTTP tracker was given up")
    if "uforge: forged answers sent" not in bad or "uforge: answered" not in bad:
        raise Failure("the forging tracker was not announced to, or not properly")
    if dialled(s, "127.0.0.99"):
        raise Failure("a forged peer was dialled")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)


# Item: a junk peer list ---------------------------------------------------------------------

def scenario_junk_peers(s):
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 9})
    seed_port = free_port()
    junk, late = harness.free_ports("127.0.0.51", 2)
    s.bad_trackers(f"junk:{junk}:127.0.0.11:{seed_port}", f"late:{late}:127.0.0.11:{seed_port}")
    torrent = torrent_with(s, root, [f"http://127.0.0.51:{junk}/announce",
                                     f"http://127.0.0.51:{late}/announce"])
    s.seeder(torrent, "127.0.0.11", port=seed_port, extra=["--rate", "250000", "--no-announce"])
    host, tmp = s.start_host(torrent)
    wait(lambda: "junk: answered" in s.log("bad-tracker.log"), 15, "the junk answer", s)
    wait(lambda: "late: answered" in s.log("bad-tracker.log"), 15, "the late answer", s)
    named = time.time()
    wait(lambda: dialled(s, "127.0.0.11"), 20, "the seeder named after the junk", s)
    print(f"the seeder was dialled {time.time() - named:.1f} s after the tracker named it, "
          f"behind {len(re.findall('connecting to 10.', s.log('kelvara.log')))} junk dials")
    wait(lambda: s.pieces() > 0, 20, "the first piece", s)
    watch = Watch(s)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    watch.stop("200 junk candidates")


# Item: lying metadata sizes ---------------------------------------------------------------

def metadata_size(torrent):
    with open(torrent, "rb") as f:
        data = f.read()
    # mktorrent writes "info" last: the metadata runs to the metainfo's closing "e".
    return len(data) - (data.index(b"4:info") + 6) - 1


def scenario_metadata_liar(s):
    root = s.content("clip.bin", {"clip.bin": 2_500_000 + 1})
    torrent = s.make_torrent(root, piece_log=15)
    h = info_hash(torrent)
    size = metadata_size(torrent)
    seed_port, noise_port, silent_port = free_port(), free_port(), free_port()
    s.attacker("liar-garbage", h, "127.0.0.32", noise_port, size + 5000, "liar-garbage.log")
    s.attacker("liar-silent", h, "127.0.0.33", silent_port, 3 * size, "liar-silent.log")
    listing, late = harness.free_ports("127.0.0.51", 2)
    s.bad_trackers(f"list:{listing}:127.0.0.32:{noise_port},127.0.0.33:{silent_port}",
                   f"late:{late}:127.0.0.11:{seed_port}")
    s.seeder(torrent, "127.0.0.11", port=seed_port, extra=["--rate", "250000", "--no-announce"])
    magnet = f"magnet:?xt=urn:btih:{h}&dn=clip.bin" + "".join(
        "&tr=" + urllib.request.quote(f"http://127.0.0.51:{p}/announce", safe="")
        for p in (listing, late))
    started = time.time()
    host, tmp = s.start_host(magnet)
    wait(lambda: faults.answers("/"), 10, "the HTTP server", s)
    watch = Watch(s)
    wait(lambda: "metadata ok" in s.log("kelvara.log"), 45, "the metadata", s)
    print(f"the metadata came {time.time() - started:.1f} s after the start")
    watch.stop("peers lying about the metadata size", need_progress=False)
    err = s.log("kelvara.err")
    failed = lines_with(err, f"{size + 5000} bytes from 127.0.0.32 fail the info hash; discarded")
    stalled = lines_with(err, f"no block in 15 s for the size {3 * size} of 127.0.0.33")
    if len(failed) != 1 or len(stalled) != 1:
        raise Failure("the liars' sizes were not each given up once")
    # The peer whose metadata failed is never asked again.
    answered = len(lines_with(s.log("liar-garbage.log"), "answered"))
    if answered != (size + 5000 + 16383) // 16384:
        raise Failure(f"the noisy liar answered {answered} requests")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)


# Item: memory taken on a word ---------------------------------------------------------------

def scenario_memory(s):
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 11})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    slow_seeder(s, torrent, 200_000)
    # Descriptors for the flood, where the system's default allows fewer.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    files = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
    host, tmp = s.start_host(torrent, files=files)
    wait(lambda: s.pieces() > 0, 20, "the first piece", s)
    before = rss_kib(host.pid)
    watch = Watch(s)
    # Connecting 1000 times may take a while on busy CPUs: the bound is generous.
    s.attacker("flood", h, "127.0.0.1", peer_port(), 1000, "flood.log", seconds=120)
    # Every connection answered with the host's handshake: each was accepted and its head read
    # (it came with the handshake). The host's drop step meanwhile closes one connection a
    # second (beyond 55 peers), so the flood's count is the one to wait for, not the host's.
    flood = wait_flood(s, 1000, 120)
    # The peak over a short span from then on.
    after = rss_kib(host.pid)
    limit = time.monotonic() + 2
    while time.monotonic() < limit:
        after = max(after, rss_kib(host.pid))
        time.sleep(0.1)
    print(flood)
    watch.stop("1000 connections announcing 1 MiB each")
    grown = (after - before) / 1024
    print(f"the host's memory: {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB with the "
          f"flood ({grown:+.1f} MiB)")
    if grown > 100:
        raise Failure(f"the flood cost {grown:.0f} MiB")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)


# Items: descriptors run out; the drop step counts peers -----------------------------------
# Both hold connections to the host beside the download, measure a span once every one of them
# is in place, and check what the host did meanwhile and once they go.

def out_of_descriptors(s, port):
    """Each acceptor (the peer port's, 5700's) has said that it ran out."""
    paused = lines_with(s.log("kelvara.err"), "Too many open files; accepting again each second")
    return {int(re.search(r"port (\d+)", line).group(1)) for line in paused} == {port, 5700}


def http_held(n):
    """The host holds N connections on 5700 beside its listening socket."""
    return lambda s, port: http_sockets(s.host.pid) >= n + 1


def http_sockets(pid):
    """The host's TCP sockets whose local port is 5700."""
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        ours = {line.split()[9] for line in f if line.split()[1].endswith(":1644")}
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        held += target.startswith("socket:[") and target[8:-1] in ours
    return held


def check_descriptors(s, port, span):
    paused = lines_with(s.log("kelvara.err"), "Too many open files; accepting again each second")
    # A line each time an acceptor runs out (again, after an accept got through): one for
    # each is there (the connections were in place once there was).
    print("\n".join(paused))
    if span["cpu"] > 0.5:
        raise Failure(f"the host spun at {100 * span['cpu']:.0f}% of a CPU")


def after_descriptors(s, port):
    began = time.time()
    wait(lambda: faults.answers("/"), 10, "5700 to answer again", s)
    print(f"5700 answered again {time.time() - began:.1f} s after the connections went")


def check_idle_http(s, port, span):
    if "disconnecting from" in s.log("kelvara.log"):
        raise Failure("a peer was dropped for HTTP connections")


def after_idle_http(s, port):
    # As many peer connections as there were HTTP ones: these the drop step does count, and
    # the newest goes.
    h = info_hash(s.torrent)
    s.attacker("flood", h, "127.0.0.1", port, 60, "flood.log")
    wait_flood(s, 60, 30)
    wait(lambda: "disconnecting from" in s.log("kelvara.log"), 20, "a peer dropped", s)
    dropped = lines_with(s.log("kelvara.log"), "disconnecting from")
    if not dropped[0].startswith("disconnecting from 127.0.100."):
        raise Failure(f"not a peer of the flood dropped first: {dropped[0]}")


# name: (the host's descriptor limit, connections to the peer port and to 5700, how the host
# shows that every one is in place, whether 5700 answers meanwhile, the checks on the span,
# what must hold once they are gone)
HELD = {
    "descriptors": (64, 70, 70, out_of_descriptors, False, check_descriptors, after_descriptors),
    "idle_http": (None, 0, 60, http_held(60), True, check_idle_http, after_idle_http),
}
SPAN = 5  # seconds measured once the connections are in place


def held_connections(s, name):
    files, to_peers, to_http, in_place, answering, check, after = HELD[name]
    root = s.content("clip.bin", {"clip.bin": 3_000_000 + 13})
    s.torrent = torrent = s.make_torrent(root)
    s.tracker([info_hash(torrent)])
    slow_seeder(s, torrent, 250_000)
    host, tmp = s.start_host(torrent, files=files)
    wait(lambda: s.pieces() > 0, 20, "the first piece", s)
    port = peer_port()
    held = []
    for target in [port] * to_peers + [5700] * to_http:
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", target))
        held.append(c)
    wait(lambda: in_place(s, port), 30, f"the {name} connections in place", s)
    watch = Watch(s) if answering else None
    pieces, spent, began = s.pieces(), cpu_seconds(host.pid), time.time()
    time.sleep(SPAN)
    seconds = time.time() - began
    span = {"cpu": (cpu_seconds(host.pid) - spent) / seconds, "pieces": s.pieces() - pieces}
    print(f"{name}: for {seconds:.1f} s the host used {100 * span['cpu']:.0f}% of a CPU, "
          f"{span['pieces']} pieces arrived meanwhile")
    if watch:
        watch.stop(f"{to_peers + to_http} connections held")
    elif span["pieces"] == 0:
        raise Failure("the download stood still")
    check(s, port, span)
    for c in held:
        c.close()
    after(s, port)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)


def scenario_descriptors(s):
    held_connections(s, "descriptors")


def scenario_idle_http(s):
    held_connections(s, "idle_http")


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}


def main():
    name = sys.argv[2]
    if name == "dns_silent" and "KELVARA_ATTACKS_PRIVATE" not in os.environ:
        # A resolver file of the test's own needs a mount namespace of its own.
        probe = subprocess.run(["unshare", "-m", "mount", "--bind", "/dev/null", "/etc/hostname"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"{name}: skipped, no private mounts here: {probe.stderr.strip()}")
            return SKIP
        return subprocess.run(["unshare", "-m", PYTHON, *sys.argv],
                              env=dict(os.environ, KELVARA_ATTACKS_PRIVATE="1")).returncode
    return harness.run(Attacks, SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
