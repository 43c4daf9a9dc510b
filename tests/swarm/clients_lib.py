"""Drivers of the other BitTorrent clients the swarm tests run beside Kelvara: libtorrent (through
seeder.py), aria2, transmission and rtorrent, each seeding or leeching one torrent from its own
address, from a .torrent file or a magnet link, and telling its own state: each reports
`seeding()` (it has every piece checked and offers them) and `complete()` (a leech has every
piece) from the client itself: libtorrent's lines, aria2's JSON-RPC, transmission's RPC and
rtorrent's XML-RPC over its SCGI socket.

Transmission takes no peer on 127.0.0.0/8 from a tracker, peer exchange or the DHT (it counts
those addresses among the impossible ones), so the swarms these drivers make live on addresses
of a private network made local on loopback in the test's namespace (add_lan()): a socket
bound to no address of its own (Kelvara's) sends from 10.77.0.1.

Usage: CLIENTS[name](swarm, address) -> a driver; driver.start(source, directory, seed=...)
with SOURCE a .torrent file or a magnet link and DIRECTORY the folder the content lies in (a
seeder's) or goes to (a leecher's).
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request
import xmlrpc.client

from harness import PYTHON, SEEDER, Failure, Ports, connects, wait

LAN = "10.77.0"  # the private network on loopback: LAN.1 the primary address


def add_lan():
    """Makes LAN.0/24 local on lo, as 127.0.0.0/8 is: every address of it can be bound, and a
    socket bound to none sends from LAN.1 whichever of them it reaches (with an address of its
    own each, the kernel would send from the address reached: to each client, Kelvara would
    come from the client's own address). Needs a network namespace of the test's own
    (tests/harness/netns)."""
    subprocess.run(["ip", "addr", "add", f"{LAN}.1/32", "dev", "lo"], check=True)
    subprocess.run(["ip", "route", "add", "local", f"{LAN}.0/24", "dev", "lo", "src", f"{LAN}.1",
                    "table", "local"], check=True)


def take_port(s, address="127.0.0.1"):
    """A port of its own on ADDRESS for TCP and UDP, never handed out before in the swarm S
    (nor its tracker's)."""
    if not hasattr(s, "ports"):
        s.ports = Ports()
    while True:
        port = s.ports.take(address)
        if port != s.tracker_port:
            return port


class Client:
    name = "?"

    def __init__(self, s, address):
        self.s = s  # the harness.Swarm
        self.address = address
        self.port = take_port(s, address)
        self.dir = s.path(f"{self.name}-{address}")
        os.makedirs(self.dir)
        self.log = f"{self.name}-{address}.log"
        self.process = None

    def alive(self):
        if self.process is not None and self.process.poll() is not None:
            raise Failure(f"{self.name} exited with {self.process.returncode}:\n"
                          + self.s.log(self.log)[-2000:])

    def wait_seeding(self, seconds=60):
        wait(lambda: self.alive() or self.seeding(), seconds, f"{self.name} to seed")

    def state(self):
        """A line on the client's own view of its torrent, for a failure's report."""
        return ""


class Libtorrent(Client):
    """seeder.py: "ready" once seeding, "done" once a leech is complete."""
    name = "libtorrent"

    def start(self, source, directory, seed):
        self.process = self.s.start([PYTHON, SEEDER, source, directory, self.address,
                                     str(self.port), *(["--ready-when-seeding"] if seed else ["--leech"]),
                                     "--seconds", "170"], self.log)

    def seeding(self):
        return "ready" in self.s.log(self.log)

    def complete(self):
        return "done" in self.s.log(self.log)


def json_post(url, body, headers=None, timeout=3):
    request = urllib.request.Request(url, json.dumps(body).encode(),
                                     {"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(request, timeout=timeout) as r:
        return json.loads(r.read())


class Aria2(Client):
    """aria2c with its JSON-RPC on 127.0.0.1: a download's "status", "seeder" and lengths. A
    magnet link's download is followed by the content's own (followedBy)."""
    name = "aria2"

    def start(self, source, directory, seed, dht=("--enable-dht=false",), extra=()):
        """DHT: aria2's DHT options (off unless told); EXTRA: more of its options."""
        self.rpc = take_port(self.s)
        options = ["--no-conf", *dht, "--enable-dht6=false",
                   "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                   "--bt-tracker-interval=2", f"--listen-port={self.port}",
                   f"--interface={self.address}", f"--dir={directory}", "--enable-rpc",
                   f"--rpc-listen-port={self.rpc}", "--rpc-allow-origin-all",
                   "--bt-save-metadata=false", "--file-allocation=none", "--console-log-level=notice",
                   "--summary-interval=0"]
        if seed:
            options += ["--check-integrity=true", "--seed-ratio=0.0"]
        else:
            options += ["--seed-time=9999"]  # kept running, to be asked
        options += list(extra)
        self.process = self.s.start(["aria2c", *options, source], self.log)
        wait(lambda: self.alive() or connects("127.0.0.1", self.rpc), 15, "aria2's RPC")

    def call(self, method, *params):
        try:
            return json_post(f"http://127.0.0.1:{self.rpc}/jsonrpc",
                             {"jsonrpc": "2.0", "id": "1", "method": f"aria2.{method}",
                              "params": list(params)}).get("result")
        except (OSError, ValueError):
            return None

    def content(self):
        """The status of the download of the content (past a magnet link's metadata)."""
        downloads = (self.call("tellActive") or []) + (self.call("tellStopped", 0, 10) or [])
        own = [d for d in downloads if not d.get("followedBy") and d.get("files")
               and not d["files"][0]["path"].startswith("[METADATA]")]
        return own[0] if own else None

    def seeding(self):
        d = self.content()
        return bool(d) and d.get("seeder") == "true" and d["completedLength"] == d["totalLength"]

    def complete(self):
        d = self.content()
        return bool(d) and d["totalLength"] != "0" and d["completedLength"] == d["totalLength"]

    def state(self):
        return json.dumps(self.call("tellActive"))[:1500]


class Transmission(Client):
    """transmission-daemon with its RPC on 127.0.0.1: torrent-get's percentDone and status (6:
    seeding)."""
    name = "transmission"

    def __init__(self, s, address, dht=False):
        super().__init__(s, address)
        self.dht = dht
        self.session_id = ""

    def configure(self, directory, **extra):
        self.config = os.path.join(self.dir, "config")
        os.makedirs(self.config, exist_ok=True)
        self.rpc = take_port(self.s)
        settings = {
            "dht-enabled": self.dht, "lpd-enabled": False, "utp-enabled": False,
            "pex-enabled": False, "port-forwarding-enabled": False, "encryption": 1,
            "peer-port": self.port, "peer-port-random-on-start": False,
            "bind-address-ipv4": self.address, "bind-address-ipv6": "::1",
            "rpc-enabled": True, "rpc-bind-address": "127.0.0.1", "rpc-port": self.rpc,
            "rpc-authentication-required": False, "rpc-whitelist-enabled": False,
            "rpc-host-whitelist-enabled": False, "download-dir": directory,
            "incomplete-dir-enabled": False, "start-added-torrents": True,
            "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
            "message-level": 2, "speed-limit-up-enabled": False,
            "speed-limit-down-enabled": False, **extra,
        }
        with open(os.path.join(self.config, "settings.json"), "w") as f:
            json.dump(settings, f)

    def start(self, source, directory, seed):
        if not hasattr(self, "config"):
            self.configure(directory)
        self.process = self.s.start(["transmission-daemon", "-f", "-g", self.config], self.log)
        wait(lambda: self.alive() or connects("127.0.0.1", self.rpc), 15, "transmission's RPC")
        added = self.call("torrent-add", **({"filename": source} if source.startswith("magnet:")
                                            else {"metainfo": _base64(source)}),
                          **{"download-dir": directory})
        if not added or added.get("result") != "success":
            raise Failure(f"transmission did not take the torrent: {added}")

    def call(self, method, **arguments):
        url = f"http://127.0.0.1:{self.rpc}/transmission/rpc"
        for _ in range(2):
            try:
                return json_post(url, {"method": method, "arguments": arguments},
                                 {"X-Transmission-Session-Id": self.session_id})
            except urllib.error.HTTPError as e:
                if e.code != 409:
                    return None
                self.session_id = e.headers.get("X-Transmission-Session-Id", "")
            except (OSError, ValueError):
                return None
        return None

    def torrent(self):
        r = self.call("torrent-get", fields=["percentDone", "status", "leftUntilDone",
                                              "metadataPercentComplete", "haveValid", "error",
                                              "errorString", "peersConnected", "sizeWhenDone"])
        torrents = (r or {}).get("arguments", {}).get("torrents", [])
        return torrents[0] if torrents else None

    def seeding(self):
        t = self.torrent()
        return bool(t) and t["status"] == 6 and t["percentDone"] == 1

    def complete(self):
        t = self.torrent()
        return (bool(t) and t["metadataPercentComplete"] == 1 and t["sizeWhenDone"] > 0
                and t["leftUntilDone"] == 0 and t["percentDone"] == 1)

    def state(self):
        return json.dumps(self.torrent())


def _base64(path):
    import base64
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class Rtorrent(Client):
    """rtorrent as a daemon (system.daemon), with its XML-RPC on a local SCGI socket:
    d.complete and d.state of its one download (a magnet link's is replaced by the content's,
    under the same hash)."""
    name = "rtorrent"

    def start(self, source, directory, seed, extra=()):
        """EXTRA: more lines of its configuration."""
        self.socket = os.path.join(self.dir, "rpc.socket")
        session = os.path.join(self.dir, "session")
        os.makedirs(session)
        rc = os.path.join(self.dir, "rtorrent.rc")
        with open(rc, "w") as f:
            f.write("\n".join([
                f"directory.default.set = {directory}",
                f"session.path.set = {session}",
                f"network.port_range.set = {self.port}-{self.port}",
                "network.port_random.set = no",
                f"network.bind_address.set = {self.address}",
                f"network.local_address.set = {self.address}",
                "dht.mode.set = disable",
                "protocol.pex.set = no",
                "trackers.use_udp.set = no",
                "protocol.encryption.set = allow_incoming,try_outgoing,enable_retry",
                "pieces.hash.on_completion.set = no",
                "throttle.min_peers.normal.set = 1",
                "throttle.max_uploads.global.set = 100",
                f"network.scgi.open_local = {self.socket}",
                "system.daemon.set = true",
                "log.open_file = \"main\", " + os.path.join(self.dir, "main.log"),
                "log.add_output = \"info\", \"main\"",
                *extra,
                "",
            ]))
        env = dict(os.environ, HOME=self.dir, TERM="dumb")
        self.process = self.s.start(["rtorrent", "-n", "-o", f"import={rc}"], self.log, env=env)
        wait(lambda: self.alive() or os.path.exists(self.socket), 15, "rtorrent's SCGI socket")
        wait(lambda: self.alive() or self.call("system.client_version") is not None, 15,
             "rtorrent's XML-RPC")
        if self.call("load.start_verbose", "", source) != 0:
            raise Failure("rtorrent did not take the torrent")

    def call(self, method, *params):
        body = xmlrpc.client.dumps(params, method).encode()
        head = b"CONTENT_LENGTH\0%d\0SCGI\x001\0REQUEST_METHOD\0POST\0REQUEST_URI\0/RPC2\0" % \
            len(body)
        try:
            with socket.socket(socket.AF_UNIX) as c:
                c.settimeout(5)
                c.connect(self.socket)
                c.sendall(b"%d:%s," % (len(head), head) + body)
                answer = b""
                while chunk := c.recv(65536):
                    answer += chunk
            return xmlrpc.client.loads(answer.split(b"\r\n\r\n", 1)[1])[0][0]
        except (OSError, IndexError, xmlrpc.client.Error):
            return None

    def downloads(self):
        return self.call("d.multicall2", "", "main", "d.hash=", "d.complete=", "d.state=",
                         "d.is_meta=", "d.completed_bytes=", "d.size_bytes=",
                         "d.is_hash_checking=", "d.message=") or []

    def seeding(self):
        return any(d[1] == 1 and d[2] == 1 and not d[3] and not d[6] for d in self.downloads())

    def complete(self):
        return any(d[1] == 1 and not d[3] and d[5] > 0 for d in self.downloads())

    def state(self):
        return repr(self.downloads())


CLIENTS = {"libtorrent": Libtorrent, "aria2": Aria2, "transmission": Transmission,
           "rtorrent": Rtorrent}
