#!/usr/bin/python3
"""The host's storage root from the outside.

usage: storage_root.py KELVARA SCENARIO [XVFB]

Scenarios:
  missing  TMPDIR names a folder that does not exist ($HOME/Videos on a machine without it):
           it is made with its missing parents, each 0700, and a download from a libtorrent
           seeder lands in it; status.json says "storage": null.
  refused  TMPDIR where no root can be had: beneath a regular file, a root that is a symbolic
           link, a parent the user may not write in (the host run as nobody): the host ends
           with exit status 1 and says why in words, headless, and with XVFB given in a window
           too; nothing is made.
"""
import json
import os
import stat
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from harness import Failure, info_hash, same_tree, storage_of, wait  # noqa: E402


def start_host(s, torrent, tmpdir, prefix=(), headless=True):
    env = dict(os.environ, TMPDIR=tmpdir, KELVARA_DHT="off")
    args = [*prefix, s.kelvara, *(["--headless"] if headless else []), torrent]
    s.host = s.start(args, "kelvara.log", env=env)
    return s.host


def scenario_missing(s):
    root = s.content("clip.bin", {"clip.bin": 700_000})
    torrent = s.make_torrent(root)
    h = info_hash(torrent)
    s.tracker([h])
    s.seeder(torrent, "127.0.0.11")
    home = s.path("home")
    tmpdir = os.path.join(home, "Videos")
    start_host(s, torrent, tmpdir)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmpdir), "clip.bin")), 60,
         "the download", s)
    for folder in (home, tmpdir, storage_of(tmpdir)):
        mode = stat.S_IMODE(os.lstat(folder).st_mode)
        if mode != 0o700:
            raise Failure(f"{folder} was made with mode {mode:o}, not 700")
    with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json", timeout=5) as r:
        state = json.load(r)
    if state["storage"] is not None:
        raise Failure(f"status.json says storage {state['storage']!r}")


def scenario_refused(s, xvfb=None):
    root = s.content("clip.bin", {"clip.bin": 100_000})
    torrent = s.make_torrent(root)
    uid = os.geteuid()
    os.chmod(s.dir, 0o755)  # for the host run as nobody: the torrent file is readable
    os.chmod(s.path("src"), 0o755)
    os.chmod(torrent, 0o644)

    def under_file():
        with open(s.path("plain"), "w") as f:
            f.write("x")
        tmpdir = s.path("plain", "sub")
        return tmpdir, (), f"cannot create directory {tmpdir}/kelvara-{uid}: Not a directory"

    def link():
        tmpdir = s.path("linked")
        os.makedirs(s.path("elsewhere"))
        os.makedirs(tmpdir)
        os.symlink(s.path("elsewhere"), storage_of(tmpdir))
        return tmpdir, (), f"refused {storage_of(tmpdir)}: a symbolic link"

    def not_writable():
        # Root passes every permission check: as root the host runs as nobody.
        locked = s.path("locked")
        os.makedirs(locked)
        prefix = ()
        if os.geteuid() == 0:
            os.chown(locked, 65534, 65534)
            prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        os.chmod(locked, 0o555)
        tmpdir = os.path.join(locked, "sub")
        return tmpdir, prefix, f"cannot create directory {tmpdir}: Permission denied"

    forms = [("headless", True)] + ([("window", False)] if xvfb else [])
    for name, plant in (("beneath a file", under_file), ("a link", link),
                        ("not writable", not_writable)):
        tmpdir, prefix, words = plant()
        before = sorted(f for f in os.listdir(s.dir) if not f.endswith(".log"))
        for form, headless in forms:
            wrapper = (xvfb,) if not headless else ()
            host = start_host(s, torrent, tmpdir, (*wrapper, *prefix), headless)
            try:
                status = host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise Failure(f"{name} ({form}): the host is still running")
            said = f"kelvara: {torrent}: storage: {words}; nothing is stored"
            log = s.log("kelvara.log")
            if status != 1 or said not in log.splitlines():
                raise Failure(f"{name} ({form}): exit status {status}, wanted 1 and {said!r}")
            after = sorted(f for f in os.listdir(s.dir) if not f.endswith(".log"))
            if after != before or os.path.exists(tmpdir) != (name == "a link"):
                raise Failure(f"{name} ({form}): something was made")


if __name__ == "__main__":
    kelvara, name = sys.argv[1], sys.argv[2]
    xvfb = sys.argv[3] if len(sys.argv) > 3 else None
    s = harness.Swarm(kelvara)
    try:
        if name == "missing":
            scenario_missing(s)
        else:
            scenario_refused(s, xvfb)
        print(f"{name}: ok")
        sys.exit(0)
    except Failure as e:
        print(f"{name}: FAILED: {e}")
        s.report()
        sys.exit(1)
    finally:
        s.close()
