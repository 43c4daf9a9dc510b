"""What the Python tests (tests/swarm, tests/faults, tests/dht, tests/load) and the benchmarks
(bench/) share: starting and stopping processes, ports, bounded waits, opentracker, the
libtorrent seeder, and comparing files; Swarm and run(), the fixture and the main function of
every scenario test; Processes, that of the benchmarks' runs.

Every script imports it the same way, with one line naming this folder:

    sys.path.insert(0, os.path.join(TOP, "tests", "harness"))  # TOP: the checkout

(a path line rather than a PYTHONPATH from CMake, so that a test or a benchmark also runs by
hand, exactly as CTest and scripts/bench run it). Standard library only, for Debian's
/usr/bin/python3; what needs libtorrent runs it in a child.
"""
import ctypes
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# A libtorrent seeder (or leecher) of its own process: see its usage.
SEEDER = os.path.join(TOP, "tests", "swarm", "seeder.py")


class Failure(Exception):
    pass


# --- processes -------------------------------------------------------------------------------

def die_with_parent():
    # A child gets SIGTERM if this script dies without its cleanup (e.g. SIGKILL).
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def stop(p, seconds=5):
    """SIGTERM to a process still running, SIGKILL when it has not ended SECONDS later."""
    if p.returncode is None and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=seconds)


def stop_all(processes, seconds=5):
    """As stop() for each, the last started first, all signalled before any is waited for."""
    for p in reversed(processes):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()


def cpu_seconds(pid):
    """(user, system) time of a live process (all of its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks  # utime, stime (14, 15)


def kelvara_binary():
    """KELVARA_BIN, or build/kelvara of this checkout, built first with ninja."""
    if os.environ.get("KELVARA_BIN"):
        return os.path.realpath(os.environ["KELVARA_BIN"])
    build = os.path.join(TOP, "build")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", TOP, "-B", build, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
    # Others may be mid-edit: a failed build is tried again a few times.
    for attempt in range(4):
        r = subprocess.run(["ninja", "-C", build, "kelvara"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=900)
        if r.returncode == 0:
            return os.path.join(build, "kelvara")
        print(f"{os.path.basename(sys.argv[0])}: the build failed (attempt {attempt + 1}):\n"
              + r.stdout[-2000:], file=sys.stderr)
        if attempt < 3:
            time.sleep(30)
    raise Failure("the build of build/kelvara fails")


class Log:
    """A log file that a process is writing, read as it grows: each look reads only what was
    appended since the last one. text() is everything so far; lines() the whole lines that
    arrived since the previous call of lines()."""

    def __init__(self, path):
        self.path = path
        self.data = b""
        self.consumed = 0  # bytes of data that lines() has handed out
        self.file = None  # (device, inode) of what data was read from

    def _grow(self):
        try:
            with open(self.path, "rb") as f:
                st = os.fstat(f.fileno())
                if (st.st_dev, st.st_ino) != self.file or st.st_size < len(self.data):
                    # Written anew (a second run into the same name): read from its start.
                    self.file, self.data, self.consumed = (st.st_dev, st.st_ino), b"", 0
                f.seek(len(self.data))
                self.data += f.read()
        except FileNotFoundError:
            pass

    def text(self):
        self._grow()
        return self.data.decode("utf-8", "replace")

    def lines(self):
        self._grow()
        end = self.data.rfind(b"\n", self.consumed) + 1
        if end <= self.consumed:
            return []
        new = self.data[self.consumed:end].decode("utf-8", "replace").splitlines()
        self.consumed = end
        return new


class Logs:
    """The logs of a folder by name, each a Log (made at its first look)."""

    def __init__(self, folder):
        self.folder = folder
        self.open = {}

    def __getitem__(self, name):
        log = self.open.get(name)
        if log is None:
            log = self.open[name] = Log(os.path.join(self.folder, name))
        return log

    def forget(self, name):
        """The file NAME is written anew from its start (a second run into the same log)."""
        self.open.pop(name, None)


def wait_line(log, pattern, seconds, what, alive=lambda: None):
    """The first line of LOG (a Log) that arrives from now on and matches PATTERN (a regular
    expression); fails after SECONDS, or at once when ALIVE() raises."""
    log.lines()  # what is already there is not waited for
    limit = time.monotonic() + seconds
    while True:
        for line in log.lines():
            if re.search(pattern, line):
                return line
        if time.monotonic() > limit:
            raise Failure("timed out waiting for " + what)
        alive()
        time.sleep(0.05)


class Processes:
    """A folder of its own under /tmp, the processes started with their output in its logs/,
    each stopped by its id (and with this script, also when that is killed): the benchmarks'
    runs. KEEP names a folder that gets a copy of the logs at the end."""

    tick = 0.01  # polling period of every wait, seconds

    def __init__(self, prefix, keep=None):
        self.dir = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        os.makedirs(self.path("logs"))
        self.keep = keep
        self.processes = []  # everything started and not yet stopped
        self.logs_seen = []
        self.logs = Logs(self.path("logs"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, argv, log, **kw):
        out = open(self.path("logs", log), "wb")
        self.logs.forget(log)
        kw.setdefault("stderr", subprocess.STDOUT)
        p = subprocess.Popen(argv, stdout=out, stdin=subprocess.DEVNULL,
                             preexec_fn=die_with_parent, **kw)
        out.close()
        self.processes.append(p)
        self.logs_seen.append(log)
        return p

    def stop(self, p):
        stop(p)
        self.processes = [q for q in self.processes if q is not p]

    def stop_all(self):
        for p in reversed(list(self.processes)):
            try:
                self.stop(p)
            except (OSError, subprocess.TimeoutExpired):
                pass

    def close(self):
        self.stop_all()
        if self.keep:
            os.makedirs(self.keep, exist_ok=True)
            for name in os.listdir(self.path("logs")):
                shutil.copy(self.path("logs", name), self.keep)
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self, name):
        return self.logs[name].text()

    def wait(self, condition, seconds, what, watch=()):
        """Until condition() holds, for at most SECONDS; fails at once when a process of WATCH
        ((Popen, name) pairs) ends meanwhile."""
        limit = time.monotonic() + seconds
        while time.monotonic() < limit:
            if condition():
                return
            for p, name in watch:
                if p.poll() is not None:
                    raise Failure(f"{name} exited with {p.returncode} while waiting for {what}")
            time.sleep(self.tick)
        raise Failure(f"timed out after {seconds:g} s waiting for {what}")


# --- network ---------------------------------------------------------------------------------

def free_port():
    # Above the ephemeral range, so nothing else takes it meanwhile.
    for port in range(61000 + os.getpid() % 3000, 65000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            s.close()
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", port))
            u.close()
            return port
        except OSError:
            s.close()
    raise Failure("no free port")


def free_ports(address, n):
    """n ports that are free on address for both TCP and UDP."""
    ports = []
    for port in range(free_port(), 65000):
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as probe:
                    probe.bind((address, port))
        except OSError:
            continue
        ports.append(port)
        if len(ports) == n:
            return ports
    raise Failure("no free ports")


class Ports:
    """Listening ports above 61000 (above Linux's ephemeral range), each handed out once."""

    def __init__(self):
        self.next = 61000 + os.getpid() % 2000

    def take(self, address="127.0.0.1"):
        while self.next < 65000:
            port = self.next
            self.next += 1
            try:
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    with socket.socket(socket.AF_INET, kind) as s:
                        s.bind((address, port))
            except OSError:
                continue
            return port
        raise Failure("no free port above 61000")


def connects(host, port):
    try:
        socket.create_connection((host, port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait(condition, seconds, what, swarm=None):
    """Until condition() holds, for at most SECONDS; with SWARM, fails at once when its host
    has exited meanwhile."""
    limit = time.time() + seconds
    while time.time() < limit:
        if condition():
            return
        if swarm:
            swarm.check_host_alive()
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def isolated():
    """Whether this process sees no network but loopback."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def isolate(skip):
    """Re-executes this script in a network namespace of its own, also inside one already made
    for a whole run (where port 5700 and the other ports would be shared). Where no namespace
    can be made, goes on in this one when it is isolated already, and exits with status SKIP
    when it is not."""
    name = os.path.basename(sys.argv[0])
    if os.environ.get("KELVARA_DHT_NETNS"):
        if not isolated():
            print(f"{name}: still not isolated after unshare -n", flush=True)
            sys.exit(1)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run(unshare + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            os.environ["KELVARA_DHT_NETNS"] = "1"
            os.execvp(unshare[0], unshare + ["--", sys.executable, *sys.argv])
    if isolated():
        return  # the caller's namespace: CTest's lock on port 5700 keeps the others away
    print(f"{name}: skipped, no network namespace can be made here (unshare -n)", flush=True)
    sys.exit(skip)


# --- trackers and torrents -------------------------------------------------------------------

def opentracker(directory, port, hashes):
    """The command line of an opentracker on 127.0.0.1:PORT (TCP and UDP) that knows the info
    HASHES alone, its whitelist written into DIRECTORY (made here): run it there."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "whitelist"), "w") as f:
        f.write("".join(h + "\n" for h in hashes))
    # The address must come before the ports, or it listens on every interface.
    return ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", directory,
            "-u", "nobody", "-w", "whitelist"]


def scrape(port, h, host="127.0.0.1"):
    """(complete, incomplete): the peers the tracker on HOST:PORT counts for info hash H; (0, 0)
    while it does not answer."""
    url = (f"http://{host}:{port}/scrape?info_hash="
           + urllib.parse.quote_from_bytes(bytes.fromhex(h), safe=""))
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            body = r.read()
    except OSError:
        return 0, 0
    counts = [re.search(rb"8:completei(\d+)e", body), re.search(rb"10:incompletei(\d+)e", body)]
    return tuple(int(m.group(1)) if m else 0 for m in counts)


def info_hash(torrent):
    out = subprocess.run([PYTHON, "-c", "import sys, libtorrent as lt; "
                          "print(lt.torrent_info(sys.argv[1]).info_hash())", torrent],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


# --- files -----------------------------------------------------------------------------------

def digest_of(path):
    h = hashlib.sha1()
    for root, _, files in sorted(os.walk(path)) if os.path.isdir(path) else [("", [], [path])]:
        for f in sorted(files):
            full = os.path.join(root, f)
            h.update(os.path.relpath(full, path).encode() if os.path.isdir(path) else b"")
            with open(full, "rb") as fh:
                h.update(fh.read())
    return h.hexdigest()


def same_tree(a, b):
    return os.path.exists(b) and digest_of(a) == digest_of(b)


def file_sha1(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return h.hexdigest()


def storage_of(tmp):
    """Where the host keeps the torrents' content when its TMPDIR is tmp: its private folder."""
    return os.path.join(tmp, f"kelvara-{os.geteuid()}")


# --- the tests' scenarios --------------------------------------------------------------------

class Swarm:
    """A scenario's folder under /tmp (its logs among the rest), the processes it started, its
    opentracker's port, and the host it runs: see the scenarios of tests/swarm/swarm.py."""

    def __init__(self, kelvara):
        self.kelvara = kelvara
        self.dir = tempfile.mkdtemp(prefix="kelvara-swarm-")
        self.processes = []
        self.tracker_port = free_port()
        self.host = None
        self.logs = Logs(self.dir)

    def close(self):
        stop_all(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, args, log, **kw):
        out = open(self.path(log), "wb")
        self.logs.forget(log)
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.processes.append(p)
        return p

    def log(self, name):
        """Everything log NAME holds so far (read incrementally: see Log)."""
        return self.logs[name].text()

    def wait_line(self, name, pattern, seconds, what):
        """The first line of log NAME from now on that matches PATTERN; fails after SECONDS or
        when the host exits."""
        return wait_line(self.logs[name], pattern, seconds, what, self.check_host_alive)

    def log_lines(self, name):
        """The lines of log NAME, of its progress lines only the last two (at the end)."""
        text = self.log(name).splitlines()
        return [l for l in text if "pieces downloaded" not in l] + \
            [l for l in text if "pieces downloaded" in l][-2:]

    def report(self):
        """The logs' first and last lines, for a failed scenario."""
        for log in sorted(os.listdir(self.dir)):
            if log.endswith(".log"):
                lines = self.log_lines(log)
                print(f"--- {log} (last lines)")
                print("\n".join(lines[:15] + ["..."] + lines[-15:]))

    def tracker(self, hashes):
        os.makedirs(self.path("tracker"))
        self.start(opentracker(self.path("tracker"), self.tracker_port, hashes), "tracker.log",
                   cwd=self.path("tracker"))
        wait(lambda: connects("127.0.0.1", self.tracker_port), 5, "tracker up")

    def content(self, name, files):
        """Writes files (relative path -> size) under src/name; returns the content root."""
        root = self.path("src", name)
        for rel, size in files.items():
            target = os.path.join(root, rel) if len(files) > 1 or rel != name else root
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(os.urandom(size))
        return root

    def make_torrent(self, root, scheme="http", piece_log=16):
        url = (f"http://127.0.0.1:{self.tracker_port}/announce" if scheme == "http"
               else f"udp://127.0.0.1:{self.tracker_port}/announce")
        out = self.path(os.path.basename(root) + ".torrent")
        subprocess.run(["mktorrent", "-d", "-l", str(piece_log), "-a", url, "-o", out, root],
                       check=True, stdout=subprocess.DEVNULL)
        return out

    def seeder(self, torrent, address, port=None, extra=(), log=None):
        port = port or free_port()
        p = self.start([PYTHON, SEEDER, torrent, self.path("src"), address, str(port),
                        "--seconds", "100", *extra], log or f"seeder-{address}.log")
        wait(lambda: "ready" in self.log(log or f"seeder-{address}.log"), 10, "seeder ready")
        return port

    def run_kelvara(self, source, name="kelvara", options=(), tmp=None, descriptors=None,
                    env=None):
        """The host on SOURCE with a TMPDIR of its own (returned), under a limit of open
        descriptors when given, with ENV added to the environment."""
        tmp = tmp or self.path(name + "-tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp + "/", **(env or {}))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.host = self.start([self.kelvara, "--headless", *options, source], name + ".log",
                               env=env, preexec_fn=limit if descriptors else None)
        return tmp

    def check_host_alive(self):
        if self.host and self.host.poll() is not None:
            raise Failure("kelvara exited with %s" % self.host.returncode)


def run(make, scenarios):
    """Runs the scenario named on the command line (KELVARA SCENARIO) on MAKE(KELVARA); returns
    the exit status."""
    kelvara, name = sys.argv[1], sys.argv[2]
    s = make(kelvara)
    try:
        started = time.time()
        scenarios[name](s)
        print(f"{name}: ok in {time.time() - started:.1f} s")
        return 0
    except Failure as e:
        print(f"{name}: FAILED: {e}")
        s.report()
        return 1
    finally:
        s.close()
