#!/usr/bin/python3
"""HTTPS trackers and torrents by URL, among real software on loopback: nginx with certificates
of a test CA of its own (made here with the openssl command) in front of opentracker and serving
.torrent files, a libtorrent seeder, and Kelvara trusting that CA through SSL_CERT_FILE.

usage: tls_reach.py KELVARA SCENARIO
Scenarios: https_tracker, bad_certificates, url_source, url_errors.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (Failure, Swarm, connects, free_port, info_hash, run, same_tree,  # noqa: E402
                     storage_of, wait)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class TlsSwarm(Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        os.chmod(self.dir, 0o755)  # nginx's worker runs as another user
        self.pki = self.path("pki")
        os.makedirs(self.pki)
        self.www = self.path("www")
        os.makedirs(self.www)
        # The CA Kelvara trusts, and one it does not.
        for ca in ("ca", "stranger"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN=Kelvara test {ca}", "-keyout", self.cert(ca + ".key"),
                    "-out", self.cert(ca + ".pem"))
        # name -> (subjectAltName, signing CA)
        for name, san, ca in (("good", "IP:127.0.0.1,DNS:localhost", "ca"),
                              ("other-name", "DNS:example.org", "ca"),
                              ("untrusted", "IP:127.0.0.1", "stranger")):
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                    "-keyout", self.cert(name + ".key"), "-out", self.cert(name + ".csr"))
            with open(self.cert(name + ".ext"), "w") as f:
                f.write(f"subjectAltName={san}\n")
            openssl("x509", "-req", "-in", self.cert(name + ".csr"), "-CA", self.cert(ca + ".pem"),
                    "-CAkey", self.cert(ca + ".key"), "-CAcreateserial", "-days", "2",
                    "-extfile", self.cert(name + ".ext"), "-out", self.cert(name + ".pem"))
        self.ports = {"http": free_port() + 1, "good": free_port() + 2,
                      "other-name": free_port() + 3, "untrusted": free_port() + 4}

    def cert(self, name):
        return os.path.join(self.pki, name)

    def nginx(self):
        """nginx on a plain port and one TLS port per certificate: /announce goes to opentracker,
        /files/ are the files of www/, and a few redirects."""
        conf = self.path("nginx.conf")
        d = self.path("nginx")
        os.makedirs(d)
        locations = f"""
    location /announce {{ proxy_pass http://127.0.0.1:{self.tracker_port}; }}
    location /files/ {{ alias {self.www}/; }}
    location /to-https {{ return 301 https://127.0.0.1:{self.ports['good']}/files/clip.torrent; }}
    location /relative {{ return 302 files/clip.torrent; }}
    location /loop {{ return 302 /loop; }}
    location /to-file {{ return 302 file:///etc/passwd; }}
"""
        servers = f"  server {{\n    listen 127.0.0.1:{self.ports['http']};\n{locations}  }}\n"
        for name in ("good", "other-name", "untrusted"):
            servers += (f"  server {{\n    listen 127.0.0.1:{self.ports[name]} ssl;\n"
                        f"    ssl_certificate {self.cert(name + '.pem')};\n"
                        f"    ssl_certificate_key {self.cert(name + '.key')};\n{locations}  }}\n")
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
{servers}}}
""")
        self.start(["nginx", "-p", d, "-c", conf, "-e", d + "/error.log"], "nginx.log")
        for port in self.ports.values():
            wait(lambda p=port: connects("127.0.0.1", p), 5, f"nginx on {port}")

    def access_log(self):
        try:
            with open(self.path("nginx", "access.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def kelvara_env(self):
        os.environ["SSL_CERT_FILE"] = self.cert("ca.pem")
        os.environ.pop("SSL_CERT_DIR", None)

    def swarm_of(self, name, size, announce):
        """Content NAME of SIZE bytes, a .torrent for Kelvara announcing to the URLs of
        `announce` (one tier each), opentracker, nginx and a seeder that announces to opentracker
        directly; returns the content root and Kelvara's .torrent."""
        root = self.content(name, {name: size})
        plain = self.make_torrent(root)  # the seeder's, announcing over plain HTTP
        ours = self.path("ours.torrent")
        subprocess.run(["/usr/bin/python3", "-c",
                        "import sys, libtorrent as lt\n"
                        "m = lt.bdecode(open(sys.argv[1], 'rb').read())\n"
                        "urls = sys.argv[3:]\n"
                        "m[b'announce'] = urls[0].encode() if urls else b''\n"
                        "m[b'announce-list'] = [[u.encode()] for u in urls]\n"
                        "open(sys.argv[2], 'wb').write(lt.bencode(m))", plain, ours, *announce],
                       check=True)
        self.tracker([info_hash(plain)])
        self.nginx()
        self.seeder(plain, "127.0.0.11")
        self.kelvara_env()
        return root, ours

    def https_url(self, which, path="/announce"):
        return f"https://127.0.0.1:{self.ports[which]}{path}"


def downloads(s, source, root, name, run_name):
    tmp = s.run_kelvara(source, name=run_name)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), name)), 60,
         f"the download of {source}", s)
    s.host.terminate()
    s.host.wait(timeout=10)


def scenario_https_tracker(s):
    """Kelvara finds the seeder only through the HTTPS tracker, and downloads."""
    root, ours = s.swarm_of("clip.bin", 2_000_000 + 11, [s.https_url("good")])
    tmp = s.run_kelvara(ours)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    announces = [l for l in s.access_log().splitlines()
                 if "GET /announce?info_hash=" in l and "Kelvara" in l]
    if not announces:
        raise Failure("nginx saw no announce from Kelvara")
    if "https_tracker:" in s.log("kelvara.log"):
        raise Failure("an https_tracker error line: " + s.log("kelvara.log"))


def scenario_bad_certificates(s):
    """A certificate for another name and one from an untrusted CA are each refused with one
    line naming the tracker and why; the plain HTTP tracker beside them still works."""
    bad = {"other-name": "certificate verify failed: IP address mismatch",
           "untrusted": "certificate verify failed: unable to get local issuer certificate"}
    urls = [s.https_url(n) for n in bad]
    root, ours = s.swarm_of("clip.bin", 1_500_000 + 5,
                            urls + [f"http://127.0.0.1:{s.tracker_port}/announce"])
    tmp = s.run_kelvara(ours)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    log = s.log("kelvara.log").splitlines()
    for name, why in bad.items():
        line = f"https_tracker: {s.https_url(name)}: {why}; announce skipped"
        if line not in log:
            raise Failure(f"no line {line!r}; https lines: " +
                          repr([l for l in log if "https" in l]))
    if "GET /announce" in s.access_log():
        raise Failure("an announce passed a refused certificate")


def scenario_url_source(s):
    """A .torrent served over http, over https (by address and by name), and by a redirect from
    http to https and a relative one, each loads as a source and downloads."""
    root, ours = s.swarm_of("clip.bin", 1_000_000 + 3, [f"http://127.0.0.1:{s.tracker_port}/a"])
    os.replace(ours, os.path.join(s.www, "clip.torrent"))
    os.chmod(os.path.join(s.www, "clip.torrent"), 0o644)
    http = f"http://127.0.0.1:{s.ports['http']}"
    for i, url in enumerate([f"{http}/files/clip.torrent",
                             s.https_url("good", "/files/clip.torrent"),
                             f"{http}/to-https", s.https_url("good", "/relative"),
                             f"https://localhost:{s.ports['good']}/files/clip.torrent"]):
        downloads(s, url, root, "clip.bin", f"kelvara-{i}")
    if "fetch: redirected to https://127.0.0.1" not in s.log("kelvara-2.log"):
        raise Failure("no redirect line")


def scenario_url_errors(s):
    """URLs that cannot give a torrent: the host ends with status 1 and one line naming the URL
    and why."""
    s.tracker([])
    s.nginx()
    s.kelvara_env()
    with open(os.path.join(s.www, "big.torrent"), "wb") as f:
        f.truncate(10 * 1024 * 1024 + 1)
    with open(os.path.join(s.www, "clip.bin"), "wb") as f:
        # Noise that no bencoded value begins with ("d", "l", "i" or a digit would move the
        # error past byte 0).
        f.write(b"\x00" + os.urandom(4999))
    for f in os.listdir(s.www):
        os.chmod(os.path.join(s.www, f), 0o644)
    http = f"http://127.0.0.1:{s.ports['http']}"
    closed = free_port() + 7
    cases = [
        (f"{http}/files/none.torrent", "HTTP 404 Not Found"),
        (s.https_url("good", "/files/none.torrent"), "HTTP 404 Not Found"),
        (f"{http}/files/big.torrent", "more than 10485760 bytes"),
        (f"{http}/loop", "more than 5 redirects"),
        (f"{http}/to-file", 'redirect to "file:///etc/passwd": the scheme "file:" is not '
                            "supported"),
        (s.https_url("other-name", "/files/clip.bin"),
         "certificate verify failed: IP address mismatch"),
        (f"https://localhost:{s.ports['other-name']}/files/clip.bin",
         "certificate verify failed: hostname mismatch"),
        (f"https://localhost:{s.ports['untrusted']}/files/clip.bin",
         "certificate verify failed: unable to get local issuer certificate"),
        (f"http://127.0.0.1:{closed}/x.torrent", "Connection refused"),
        ("https://127.0.0.1:0/x.torrent", 'bad port "0"'),
    ]
    for url, why in cases:
        check_refused(s, url, f"kelvara: {url}: Failed to open {url}: {why}")
    # Bytes that arrive but are no torrent fail as such a file would.
    url = f"{http}/files/clip.bin"
    check_refused(s, url, f"kelvara: {url}: Unexpected character: not a torrent file "
                          "(bencode error at byte 0)")


def check_refused(s, url, line):
    p = s.start([s.kelvara, "--headless", url], "refused.log",
                env=dict(os.environ, TMPDIR=s.path("tmp-refused") + "/"))
    try:
        status = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Failure(f"{url}: still running after 20 s")
    lines = s.log("refused.log").splitlines()
    if status != 1 or line not in lines:
        raise Failure(f"{url}: status {status}, no line {line!r} in: " +
                      repr([l for l in lines if "kelvara:" in l]))


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}

if __name__ == "__main__":
    sys.exit(run(TlsSwarm, SCENARIOS))
