#!/usr/bin/python3
"""Web seeds (a torrent's url-list) among real software on loopback: nginx serving the content,
opentracker, a libtorrent seeder where a peer is wanted.

usage: web_seed.py KELVARA SCENARIO
Scenarios: alone (a single-file and a folder torrent whose only source is the web seed),
with_peer (a web seed and a libtorrent seeder both deliver), liars (a web seed with one wrong
byte, one answering 404 and one redirecting to ftp: are each dropped with their line, and the
download completes from the peer).
"""
import json
import os
import shutil
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (Failure, Swarm, connects, free_port, info_hash, run, same_tree,  # noqa: E402
                     storage_of, wait)


class SeedSwarm(Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        os.chmod(self.dir, 0o755)  # nginx's worker runs as another user
        self.www = self.path("www")
        os.makedirs(self.www)
        os.chmod(self.www, 0o755)
        self.port = free_port() + 7  # beside the tracker's

    def nginx(self):
        """nginx on one port: / is www/, /slow/ the same at 1 MB/s a connection, /to-ftp/
        redirects to ftp:, anything else absent is 404."""
        d = self.path("nginx")
        os.makedirs(d)
        conf = self.path("nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {d}/access.log;
  default_type application/octet-stream;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location /to-ftp/ {{ return 302 ftp://127.0.0.1/clip.bin; }}
    location /slow/ {{ root {self.www}; limit_rate 1m; }}
    location / {{ root {self.www}; }}
  }}
}}
""")
        self.start(["nginx", "-p", d, "-c", conf, "-e", d + "/error.log"], "nginx.log")
        wait(lambda: connects("127.0.0.1", self.port), 5, "nginx")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def publish(self, root, under):
        """A copy of the content ROOT in www/UNDER/, readable by nginx's worker."""
        target = os.path.join(self.www, under, os.path.basename(root))
        if os.path.isdir(root):
            shutil.copytree(root, target)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(root, target)
        for folder, dirs, files in os.walk(os.path.join(self.www, under)):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)
        return target

    def seeded_torrent(self, root, seeds, piece_log=16):
        out = self.path(os.path.basename(root) + ".torrent")
        args = ["mktorrent", "-l", str(piece_log), "-a",
                f"http://127.0.0.1:{self.tracker_port}/announce", "-o", out]
        for url in seeds:
            args += ["-w", url]
        subprocess.run(args + [root], check=True, stdout=subprocess.DEVNULL)
        return out


def status(h):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:5700/{h}/status.json", timeout=5) as r:
            return json.loads(r.read())
    except OSError:
        return None


def downloaded(s, torrent, root, name, run_name):
    tmp = s.run_kelvara(torrent, name=run_name)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), name)), 60,
         f"the download of {name}", s)
    return status(info_hash(torrent))


def scenario_alone(s):
    """No peer, no tracker answer: the web seed alone gives a file byte for byte (odd length,
    the last piece short), then a folder whose names need percent-encoding (a blank, "#", "%",
    UTF-8), an empty file among them; status.json tells the seed's state and bytes."""
    s.nginx()
    single = s.content("clip.bin", {"clip.bin": 3_000_000 + 123})
    s.publish(single, "one")
    t = s.seeded_torrent(single, [s.url("one/clip.bin")])
    got = downloaded(s, t, single, "clip.bin", "kelvara-single") or {}
    seeds = got.get("web_seeds")
    if not seeds or seeds[0]["url"] != s.url("one/clip.bin") or seeds[0]["downloaded"] < 3_000_123:
        raise Failure(f"web_seeds in status.json: {seeds}")
    if seeds[0]["state"] not in ("idle", "fetching", "connecting"):
        raise Failure(f"web seed state {seeds[0]['state']}")
    s.host.terminate()
    s.host.wait(timeout=10)

    folder = s.content("the album", {"a b/one #1.bin": 700_000, "a b/zwei%20.bin": 1_300_001,
                                     "été.txt": 5, "empty.txt": 0})
    s.publish(folder, "many")
    # The URL without its closing "/": one is added before the name.
    t = s.seeded_torrent(folder, [s.url("many")])
    downloaded(s, t, folder, "the album", "kelvara-multi")
    log = open(s.path("nginx", "access.log")).read()
    if "/many/the%20album/a%20b/one%20%231.bin" not in log:
        raise Failure("no percent-encoded request in nginx's log:\n" + log[-2000:])


def scenario_with_peer(s):
    """A web seed and a libtorrent seeder: the download completes and both delivered."""
    s.nginx()
    root = s.content("clip.bin", {"clip.bin": 12_000_000 + 5})
    s.publish(root, "slow")
    t = s.seeded_torrent(root, [s.url("slow/clip.bin")], piece_log=18)
    s.tracker([info_hash(t)])
    s.seeder(t, "127.0.0.11", extra=["--rate", "2000000"])
    got = downloaded(s, t, root, "clip.bin", "kelvara") or {}
    seeds = got.get("web_seeds") or [{"downloaded": 0}]
    from_seed = seeds[0]["downloaded"]
    if not (0 < from_seed < got.get("size", 0)) or got.get("downloaded", 0) <= from_seed:
        raise Failure(f"web seed {from_seed} bytes of {got.get('downloaded')} downloaded: "
                      "not both sources")


def scenario_liars(s):
    """Three web seeds that cannot be used, each dropped with one line naming it and why; the
    peer gives the content, and no wrong byte is stored."""
    s.nginx()
    root = s.content("clip.bin", {"clip.bin": 2_000_000 + 17})
    s.publish(root, "good")
    bad = s.publish(root, "bad")
    with open(bad, "r+b") as f:
        f.seek(70_000)
        byte = f.read(1)
        f.seek(70_000)
        f.write(bytes([byte[0] ^ 0xFF]))
    urls = {"bad/clip.bin": "failed its hash check", "missing/clip.bin": "HTTP 404 Not Found",
            "to-ftp/clip.bin": 'redirect to "ftp://127.0.0.1/clip.bin"'}
    t = s.seeded_torrent(root, [s.url(u) for u in urls])
    s.tracker([info_hash(t)])
    s.seeder(t, "127.0.0.11")
    got = downloaded(s, t, root, "clip.bin", "kelvara") or {}
    log = s.log("kelvara.log").splitlines()
    for path, why in urls.items():
        lines = [l for l in log if l.startswith(f"web seed {s.url(path)}: dropped: ")]
        if len(lines) != 1 or why not in lines[0]:
            raise Failure(f"drop lines for {path}: {lines}")
    states = {w["url"]: w["state"] for w in got.get("web_seeds", [])}
    if any(not states.get(s.url(u), "").startswith("dropped: ") for u in urls):
        raise Failure(f"web seed states {states}")
    if got.get("hash_failures") != 1 or got.get("bans") != 0:
        raise Failure(f"hash failures and bans {got.get('hash_failures')}, {got.get('bans')}")


if __name__ == "__main__":
    sys.exit(run(SeedSwarm, {"alone": scenario_alone, "with_peer": scenario_with_peer,
                             "liars": scenario_liars}))
