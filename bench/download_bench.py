"""The fixture and the downloaders of bench/download_vs_clients, which bench/peers_extra extends:
random content and its torrent, a fresh opentracker and libtorrent seeders for every download,
and Kelvara, aria2c and a libtorrent leecher each downloading into an empty folder (see
download_vs_clients for how each is timed)."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "harness"))
import harness  # noqa: E402
from harness import Failure  # noqa: E402

import libtorrent as lt  # noqa: E402

SEEDER_ADDRESSES = ["127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"]
ARIA_ADDRESS = "127.0.0.22"
LT_LEECH_ADDRESS = "127.0.0.21"
CLIENTS = ["kelvara", "aria2c", "libtorrent"]


class Bench(harness.Processes):
    def __init__(self, args, kelvara):
        super().__init__("kelvara-download-bench-", args.logs)
        self.args = args
        self.kelvara = kelvara
        self.ports = harness.Ports()
        self.tracker_port = None
        # The downloaders' folders: beside the content, or under --down-dir (e.g. a tmpfs).
        self.down = (tempfile.mkdtemp(prefix="kelvara-download-bench-", dir=args.down_dir)
                     if args.down_dir else self.path("down"))

    def close(self):
        super().close()
        shutil.rmtree(self.down, ignore_errors=True)

    def show_logs(self):
        """The last lines of the logs of the latest processes, after a failure."""
        for name in self.logs_seen[-8:]:
            text = self.log(name).splitlines()
            text = [t for t in text if "in queue" not in t and "offsets pending" not in t]
            print(f"--- {name} (last lines)", file=sys.stderr)
            print("\n".join(text[-12:]), file=sys.stderr)

    # --- the fixture ----------------------------------------------------------------------------
    def make_content(self, mib):
        """Random bytes in src/big.bin, its torrent, and the expected SHA-1 of every piece."""
        os.makedirs(self.path("src"))
        self.tracker_port = self.ports.take()
        self.content = self.path("src", "big.bin")
        self.size = mib << 20
        piece = 1 << 20
        whole = hashlib.sha1()
        self.piece_digests = []
        with open(self.content, "wb") as f:
            for _ in range(self.size // piece):
                block = os.urandom(piece)
                f.write(block)
                whole.update(block)
                self.piece_digests.append(hashlib.sha1(block).digest())
        self.sha1 = whole.hexdigest()
        self.torrent = self.path("big.torrent")
        subprocess.run(["mktorrent", "-d", "-l", "20", "-a",
                        f"http://127.0.0.1:{self.tracker_port}/announce", "-o", self.torrent,
                        self.content], check=True, stdout=subprocess.DEVNULL, timeout=300)
        info = lt.torrent_info(self.torrent)
        if info.num_pieces() != len(self.piece_digests) or info.piece_length() != piece:
            raise Failure("the torrent's pieces are not the expected 1 MiB ones")
        for i in (0, info.num_pieces() - 1):
            if info.hash_for_piece(i) != self.piece_digests[i]:
                raise Failure(f"piece {i}'s hash in the torrent differs from the content's")
        self.info_hash = str(info.info_hash())
        self.name = info.name()

    def start_tracker(self):
        tracker_dir = self.path("tracker")
        shutil.rmtree(tracker_dir, ignore_errors=True)
        p = self.start(harness.opentracker(tracker_dir, self.tracker_port, [self.info_hash]),
                       "tracker.log", cwd=tracker_dir)
        self.wait(lambda: harness.connects("127.0.0.1", self.tracker_port), 10, "the tracker",
                  [(p, "opentracker")])
        return p

    def seeds_listed(self):
        return harness.scrape(self.tracker_port, self.info_hash)[0]

    def start_swarm(self, seeders, run_id, seeder_options=()):
        """A fresh tracker and N seeders (seeder.py with SEEDER_OPTIONS added), all announced;
        returns their processes."""
        started = [(self.start_tracker(), "opentracker")]
        for address in SEEDER_ADDRESSES[:seeders]:
            log = f"{run_id}-seeder-{address}.log"
            p = self.start([harness.PYTHON, harness.SEEDER, self.torrent, self.path("src"), address,
                            str(self.ports.take(address)), "--seconds",
                            str(int(self.args.timeout + 120)), *seeder_options], log)
            started.append((p, f"seeder {address}"))
            self.wait(lambda: "ready" in self.log(log), 20, f"seeder {address}", started)
        self.wait(lambda: self.seeds_listed() >= seeders, 20,
                  f"the tracker to list {seeders} seeders", started)
        return started

    def fresh_dir(self, run_id):
        d = os.path.join(self.down, run_id)
        os.makedirs(d)
        return d

    def check_file(self, path):
        if not os.path.exists(path):
            raise Failure(f"{path} does not exist")
        if os.path.getsize(path) != self.size:
            raise Failure(f"{path} has {os.path.getsize(path)} bytes, not {self.size}")
        if harness.file_sha1(path) != self.sha1:
            raise Failure(f"{path} differs from the source")

    # --- the downloaders --------------------------------------------------------------------------
    def run_kelvara(self, run_id, swarm_processes, env=None):
        down = self.fresh_dir(run_id)
        out_log, err_log = f"{run_id}.log", f"{run_id}.err"
        target = os.path.join(harness.storage_of(down), self.name)
        err = open(self.path("logs", err_log), "wb")
        started = time.monotonic()
        p = self.start([self.kelvara, "--headless", self.torrent], out_log, stderr=err,
                       env=dict(os.environ, TMPDIR=down + "/", **(env or {})))
        err.close()
        self.logs_seen.append(err_log)
        watch = swarm_processes + [(p, "kelvara")]
        pieces = len(self.piece_digests)
        pending, good = set(), set()
        tail = b""
        fd = None
        log = open(self.path("logs", out_log), "rb")
        line = re.compile(rb"^piece #(\d+) downloaded$", re.M)

        def complete():
            nonlocal tail, fd
            data = log.read()
            if data:
                chunk = tail + data
                cut = chunk.rfind(b"\n") + 1
                tail = chunk[cut:]
                for m in line.finditer(chunk, 0, cut):
                    i = int(m.group(1))
                    if i < pieces and i not in good:
                        pending.add(i)
            if pending and fd is None and os.path.exists(target):
                fd = os.open(target, os.O_RDONLY)
            if fd is not None:
                for i in sorted(pending):
                    if hashlib.sha1(os.pread(fd, 1 << 20, i << 20)).digest() == \
                            self.piece_digests[i]:
                        pending.discard(i)
                        good.add(i)
            return len(good) == pieces

        try:
            self.wait(complete, self.args.timeout, "Kelvara's download", watch)
            done = time.monotonic()
            full = re.compile(rf"\b{pieces}/{pieces} pieces downloaded \(100%\)")
            self.wait(lambda: full.search(self.log(err_log)), 10,
                      "Kelvara's status line at 100%", watch)
            status = time.monotonic()
            cpu = harness.cpu_seconds(p.pid)
        finally:
            log.close()
            if fd is not None:
                os.close(fd)
        self.stop(p)
        self.check_file(target)
        return {"seconds": done - started, "cpu": cpu, "status": status - started}

    def run_aria2c(self, run_id, swarm_processes):
        down = self.fresh_dir(run_id)
        started = time.monotonic()
        p = self.start(["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false",
                        "--enable-peer-exchange=false", "--seed-time=0",
                        f"--listen-port={self.ports.take(ARIA_ADDRESS)}",
                        f"--interface={ARIA_ADDRESS}", f"--dir={down}", self.torrent],
                       f"{run_id}.log")
        result = {}

        def exited():
            # wait4 here, not Popen.poll(), for the kernel's CPU accounting of the process.
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == 0:
                return False
            result.update(done=time.monotonic(), cpu=(usage.ru_utime, usage.ru_stime))
            p.returncode = os.waitstatus_to_exitcode(status)
            return True

        self.wait(exited, self.args.timeout, "aria2c's download", swarm_processes)
        if p.returncode != 0:
            raise Failure(f"aria2c exited with {p.returncode}")
        self.stop(p)
        self.check_file(os.path.join(down, self.name))
        return {"seconds": result["done"] - started, "cpu": result["cpu"]}

    def run_libtorrent(self, run_id, swarm_processes):
        down = self.fresh_dir(run_id)
        log = f"{run_id}.log"
        started = time.monotonic()
        p = self.start([harness.PYTHON, harness.SEEDER, self.torrent, down, LT_LEECH_ADDRESS,
                        str(self.ports.take(LT_LEECH_ADDRESS)), "--leech", "--seconds",
                        str(int(self.args.timeout + 60))], log)
        self.wait(lambda: "done" in self.log(log), self.args.timeout, "libtorrent's download",
                  swarm_processes + [(p, "the libtorrent leecher")])
        done = time.monotonic()
        cpu = harness.cpu_seconds(p.pid)
        self.stop(p)
        self.check_file(os.path.join(down, self.name))
        return {"seconds": done - started, "cpu": cpu}

    def measure(self, client, seeders, run):
        run_id = f"{client}-{seeders}s-{run}"
        swarm_processes = self.start_swarm(seeders, run_id)
        try:
            return getattr(self, "run_" + client)(run_id, swarm_processes)
        finally:
            for p, _ in reversed(swarm_processes):
                self.stop(p)
            shutil.rmtree(os.path.join(self.down, run_id), ignore_errors=True)
