#!/usr/bin/python3
"""One Kelvara at a time, from the outside (headless hosts, in the test's own namespace).

usage: instance_test.py KELVARA

- The first host makes its socket folder 0700 and its socket 0600; a second `kelvara
  --upload-limit 1M SOURCE` hands its torrent over and ends with status 0: the first lists it in
  /status.json, takes the limit and says so; the second stores nothing and never tries the port.
  A relative path is the second one's file; --select goes with its sources.
- A second one with a source that cannot be loaded ends with status 1 and the first one's
  reason; the first goes on.
- Strangers on the socket (one that sends nothing, garbage, more than 64 KiB) never stall the
  first: it answers HTTP meanwhile, and each is answered or dropped within seconds.
- Once the first has ended its socket is gone; a socket left by a host that did not end cleanly
  is taken over; a folder that is a symbolic link or open to others is refused (the host runs on
  its own and says so); without XDG_RUNTIME_DIR the folder is $TMPDIR/kelvara-run-UID.
- Port 5700 held by a program that is not Kelvara: status 1 and the message.
"""
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import Failure, info_hash, wait  # noqa: E402

UID = os.geteuid()


def status_hashes():
    with urllib.request.urlopen("http://127.0.0.1:5700/status.json", timeout=5) as r:
        state = json.load(r)
    torrents = state["torrents"] if isinstance(state, dict) else state
    return {t["info_hash"] for t in torrents}


def answers_http():
    try:
        with urllib.request.urlopen("http://127.0.0.1:5700/", timeout=3) as r:
            return r.status == 200
    except OSError:
        return False


class Hosts(harness.Swarm):
    def env(self, runtime, tmp=None):
        env = dict(os.environ, KELVARA_DHT="off", TMPDIR=tmp or self.path("tmp"))
        env.pop("XDG_RUNTIME_DIR", None)
        if runtime:
            env["XDG_RUNTIME_DIR"] = runtime
        return env

    def first(self, torrent, runtime, name="first"):
        """A first host on TORRENT, up once it answers on port 5700."""
        self.host = subprocess.Popen([self.kelvara, "--headless", torrent],
                                     stdout=open(self.path(name + ".out"), "wb"),
                                     stderr=open(self.path(name + ".err"), "wb"),
                                     env=self.env(runtime))
        self.processes.append(self.host)
        wait(answers_http, 20, "the first host's HTTP server", self)
        return self.host

    def second(self, *args, runtime, tmp=None, cwd=None):
        """A second host run to its end: its exit status and standard error stream."""
        try:
            r = subprocess.run([self.kelvara, *args], capture_output=True, text=True, timeout=40,
                               env=self.env(runtime, tmp), cwd=cwd)
        except subprocess.TimeoutExpired:
            raise Failure(f"kelvara {' '.join(args)}: still running after 40 s")
        return r.returncode, r.stdout + r.stderr

    def end_first(self):
        self.host.send_signal(signal.SIGTERM)
        if self.host.wait(timeout=15) != 0:
            raise Failure(f"the first host ended with {self.host.returncode}")
        self.host = None

    def report(self):
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".out") or name.endswith(".err"):
                with open(self.path(name), errors="replace") as f:
                    lines = f.read().splitlines()
                print(f"--- {name}")
                print("\n".join(lines[:20] + ["..."] + lines[-10:] if len(lines) > 30 else lines))


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def talk(path, data, seconds=15):
    """Sends DATA (then the end of the stream, unless DATA is None) to the socket at PATH; the
    answer, read to its end (at most SECONDS)."""
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.settimeout(seconds)
    c.connect(path)
    if data is not None:
        try:
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # dropped while sending: what came back still counts
    answer = b""
    started = time.time()
    try:
        while time.time() - started < seconds:
            chunk = c.recv(4096)
            if not chunk:
                break
            answer += chunk
    except socket.timeout:
        raise Failure(f"the socket neither answered nor closed within {seconds} s")
    except ConnectionResetError:
        # Closed with what was sent unread: the answer may be lost with it.
        answer += b"(reset)"
    c.close()
    return answer, time.time() - started


def scenario(s):
    a = s.make_torrent(s.content("a.bin", {"a.bin": 100_000}))
    b = s.make_torrent(s.content("b.bin", {"b.bin": 60_000}))
    runtime = s.path("run")
    os.makedirs(runtime, mode=0o700)
    folder = os.path.join(runtime, "kelvara")
    first = s.first(a, runtime)

    # The folder and the socket, private; the socket named after the network namespace.
    netns = os.readlink("/proc/self/ns/net").strip("net:[]")
    sock = os.path.join(folder, f"instance-{netns}.sock")
    if mode_of(folder) != 0o700 or not stat.S_ISSOCK(os.lstat(sock).st_mode):
        raise Failure(f"{folder}: mode {mode_of(folder):o}, entries {os.listdir(folder)}")
    if mode_of(sock) != 0o600:
        raise Failure(f"the socket has mode {mode_of(sock):o}")

    # A second one hands its torrent over.
    second_tmp = s.path("second-tmp")
    status, said = s.second("--upload-limit", "1M", b, runtime=runtime, tmp=second_tmp)
    if status != 0 or f"kelvara: {b}: opened by the running Kelvara (pid {first.pid})" not in said:
        raise Failure(f"the second host: status {status}: {said!r}")
    if "bind()" in said or "trying again" in said:
        raise Failure(f"the second host tried the port: {said!r}")
    if os.path.exists(second_tmp) and os.listdir(second_tmp):
        raise Failure(f"the second host stored something: {os.listdir(second_tmp)}")
    if info_hash(b) not in status_hashes():
        raise Failure("the first host does not list the handed-over torrent")
    wait(lambda: f"kelvara: {b}: handed over by a second instance" in s.log("first.err"), 10,
         "the first host's line", s)
    wait(lambda: "upload limit 1048576 bytes/s" in s.log("first.out"), 10, "the limit", s)

    # A path relative to the second one's folder is the file it names there.
    c = s.make_torrent(s.content("c.bin", {"c.bin": 30_000}))
    status, said = s.second(os.path.basename(c), runtime=runtime, cwd=os.path.dirname(c))
    if status != 0 or info_hash(c) not in status_hashes():
        raise Failure(f"a relative path handed over: status {status}: {said!r}")

    # --select goes with the sources: the first fetches only the chosen file.
    pack = s.make_torrent(s.content("pack", {"e1.bin": 40_000, "e2.bin": 40_000}))
    status, said = s.second("--select", "1", pack, runtime=runtime)
    with urllib.request.urlopen(f"http://127.0.0.1:5700/{info_hash(pack)}/status.json?files=1",
                                timeout=5) as r:
        wanted = [f["wanted"] for f in json.load(r)["files"]]
    if status != 0 or wanted != [False, True]:
        raise Failure(f"--select 1 handed over: status {status}, wanted {wanted}: {said!r}")

    # One that cannot be loaded: the first one's reason, status 1, and the first goes on.
    missing = s.path("missing.torrent")
    status, said = s.second(missing, runtime=runtime)
    reason = f"kelvara: {missing}: Failed to open {missing}: No such file or directory"
    if status != 1 or reason not in said.splitlines():
        raise Failure(f"a bad source handed over: status {status}: {said!r}")
    if first.poll() is not None:
        raise Failure("the first host ended")

    # Strangers: one that sends nothing holds no one up and is dropped after 5 s; garbage and
    # a request past 64 KiB are answered with an error at once.
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(sock)
    started = time.time()
    if not answers_http():
        raise Failure("the first host does not answer HTTP while a request waits")
    status, said = s.second(b, runtime=runtime)
    if status != 0:
        raise Failure(f"a hand-over beside a silent stranger: status {status}: {said!r}")
    silent.settimeout(20)
    try:
        dropped = silent.recv(4096)
    except socket.timeout:
        raise Failure("the silent stranger was not dropped within 20 s")
    seconds = time.time() - started
    if not dropped.startswith(b"error the request did not arrive") or not 3 < seconds < 15:
        raise Failure(f"the silent stranger: {dropped!r} after {seconds:.1f} s")
    silent.close()
    for data, words in ((b"GET / HTTP/1.0\r\n\r\n", (b"error not a request",)),
                        (b"kelvara/1\0source=" + b"x" * 70_000 + b"\0",
                         (b"error the request is larger", b"(reset)"))):
        answer, seconds = talk(sock, data)
        if not answer.startswith(words) or seconds > 5:
            raise Failure(f"a stranger's {data[:20]!r}: {answer[:80]!r} after {seconds:.1f} s")
    if first.poll() is not None or not answers_http():
        raise Failure("the first host did not survive the strangers")

    # The end removes the socket; a socket left behind (nobody listens) is taken over.
    s.end_first()
    if os.path.exists(sock):
        raise Failure("the socket is left after the end")
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(sock)
    stale.close()
    s.first(a, runtime, name="again")
    status, said = s.second(b, runtime=runtime)
    if status != 0:
        raise Failure(f"after a stale socket: status {status}: {said!r}")
    s.end_first()

    # Folders refused: the host runs on its own and says why.
    cases = []
    linked = s.path("linked")
    os.makedirs(os.path.join(linked, "elsewhere"), mode=0o700)
    os.symlink(os.path.join(linked, "elsewhere"), os.path.join(linked, "kelvara"))
    cases.append((linked, f"{linked}/kelvara is a symbolic link"))
    open_folder = s.path("open")
    os.makedirs(os.path.join(open_folder, "kelvara"))
    os.chmod(os.path.join(open_folder, "kelvara"), 0o755)
    cases.append((open_folder, f"{open_folder}/kelvara is open to others (mode not 0700)"))
    for place, why in cases:
        host = s.first(a, place, name="refused")
        said = f"kelvara: no instance socket ({why}); this one runs on its own"
        if said not in s.log("refused.err").splitlines():
            raise Failure(f"{place}: {s.log('refused.err')!r}")
        if os.listdir(os.path.join(linked, "elsewhere")):
            raise Failure("something was made through the link")
        s.end_first()
        s.logs.forget("refused.err")

    # Without XDG_RUNTIME_DIR (and no /run/user/UID of the user's): $TMPDIR/kelvara-run-UID.
    if not os.path.isdir(f"/run/user/{UID}"):
        s.first(a, None, name="fallback")
        fallback = os.path.join(s.path("tmp"), f"kelvara-run-{UID}")
        if mode_of(fallback) != 0o700 or f"instance-{netns}.sock" not in os.listdir(fallback):
            raise Failure(f"the fallback folder {fallback}")
        status, said = s.second(b, runtime=None)
        if status != 0:
            raise Failure(f"a hand-over in the fallback folder: status {status}: {said!r}")
        s.end_first()

    # Port 5700 held by a program that is not Kelvara.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 5700))
    holder.listen()
    status, said = s.second("--headless", a, runtime=runtime)
    words = "kelvara: port 5700 is in use by another program"
    if status != 1 or not said.startswith(words) or "trying again" in said:
        raise Failure(f"port 5700 held: status {status}: {said!r}")
    holder.close()


if __name__ == "__main__":
    s = Hosts(sys.argv[1])
    try:
        scenario(s)
        print("one instance: ok")
        sys.exit(0)
    except Failure as e:
        print(f"one instance: FAILED: {e}")
        s.report()
        sys.exit(1)
    finally:
        s.close()
