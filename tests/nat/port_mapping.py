#!/usr/bin/python3
"""The peer port through a home router: Kelvara in this namespace (the home LAN, 10.77.1.2),
a router namespace running miniupnpd (UPnP IGD and NAT-PMP; LAN 10.77.1.1, WAN 192.0.1.1,
forwarding, nftables) and an outside namespace (192.0.1.2) that only knows the router's WAN
address. miniupnpd refuses to map anything on a private or reserved WAN address, so the WAN
link has a public one: both namespaces are made here and have no other link, so no packet of
theirs leaves the machine.

usage: port_mapping.py KELVARA SCENARIO

  upnp     the mapping appears in the IGD's list (upnpc -l) and in status.json, a libtorrent peer
           outside dials the mapped port on the WAN address and downloads from Kelvara, and the
           mapping is gone after Kelvara's exit; a second run takes the first run's port again.
  natpmp   miniupnpd with UPnP off: --peer-port N is mapped through NAT-PMP, the outside peer
           downloads through it, and the mapping is gone after the exit.
  none     no gateway at all: one line on the error stream, the failure in status.json, and
           Kelvara goes on.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (PYTHON, Failure, Swarm, isolated, run, storage_of, wait)  # noqa: E402

SEEDER = os.path.join(os.path.dirname(HERE), "swarm", "seeder.py")
HOME, LAN_GW, WAN, OUTSIDE = "10.77.1.2", "10.77.1.1", "192.0.1.1", "192.0.1.2"
BOUND = 60

# This test asks the router itself; every other test runs with mapping off and a fresh port.
for name in ("KELVARA_NAT", "KELVARA_PEER_PORT"):
    os.environ.pop(name, None)
os.environ["KELVARA_DHT"] = "off"


class Home(Swarm):
    def __init__(self, kelvara):
        super().__init__(kelvara)
        if not isolated():
            raise SystemExit("port_mapping.py: run it in a network namespace of its own "
                             "(tests/harness/netns): it adds links and routes")
        self.miniupnpd = None
        self.router = self.outside = None

    def namespace(self, log):
        p = self.start(["unshare", "-n", "sleep", "300"], log)
        mine = os.readlink("/proc/self/ns/net")
        wait(lambda: os.path.exists(f"/proc/{p.pid}/ns/net")
             and os.readlink(f"/proc/{p.pid}/ns/net") != mine, 5, "a namespace")
        return p

    def inside(self, ns, *argv):
        return ["nsenter", "-t", str(ns.pid), "-n", *argv]

    def sh(self, ns, script):
        subprocess.run(self.inside(ns, "sh", "-ec", script), check=True)

    def links(self):
        self.router = self.namespace("router-ns.log")
        self.outside = self.namespace("outside-ns.log")
        for cmd in (["ip", "link", "add", "h0", "type", "veth", "peer", "name", "rlan"],
                    ["ip", "link", "set", "rlan", "netns", str(self.router.pid)],
                    ["ip", "link", "add", "rwan", "type", "veth", "peer", "name", "o0"],
                    ["ip", "link", "set", "rwan", "netns", str(self.router.pid)],
                    ["ip", "link", "set", "o0", "netns", str(self.outside.pid)],
                    ["ip", "addr", "add", HOME + "/24", "dev", "h0"],
                    ["ip", "link", "set", "h0", "up"],
                    ["ip", "route", "add", "default", "via", LAN_GW]):
            subprocess.run(cmd, check=True)
        self.sh(self.router, f"""ip link set lo up
            ip addr add {LAN_GW}/24 dev rlan; ip link set rlan up
            ip addr add {WAN}/24 dev rwan; ip link set rwan up
            sysctl -qw net.ipv4.ip_forward=1""")
        # The outside knows no route to the LAN: only the router's forwarding reaches it.
        self.sh(self.outside, f"""ip link set lo up
            ip addr add {OUTSIDE}/24 dev o0; ip link set o0 up""")

    def start_miniupnpd(self, upnp):
        self.sh(self.router, """nft -f - <<'EOF'
table inet filter {
    chain forward { type filter hook forward priority 0; policy drop;
                    ct state established,related accept; jump miniupnpd; }
    chain miniupnpd { }
    chain prerouting { type nat hook prerouting priority -100; policy accept;
                       jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept;
                        jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
EOF""")
        conf = self.path("miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(f"""ext_ifname=rwan
listening_ip=rlan
enable_upnp={"yes" if upnp else "no"}
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
lease_file={self.path("miniupnpd.leases")}
uuid=4c8b1c93-15d8-4e04-b67a-67d57bc928ff
allow 1000-65535 10.77.1.0/24 1000-65535
deny 0-65535 0.0.0.0/0 0-65535
""")
        # A pid file of its own: miniupnpd refuses to start beside another one's.
        self.miniupnpd = self.start(self.inside(self.router, "/usr/sbin/miniupnpd", "-d", "-f",
                                                conf, "-P", self.path("miniupnpd.pid")),
                                    "miniupnpd.log")
        self.wait_log("miniupnpd.log", "Listening for NAT-PMP", 10, "miniupnpd")

    def wait_log(self, log, text, seconds, what):
        wait(lambda: text in self.log(log), seconds, what, self)

    def forwarded(self):
        """The router's port forwards: (external port, internal address, internal port)."""
        out = subprocess.run(self.inside(self.router, "nft", "list", "chain", "inet", "filter",
                                         "prerouting_miniupnpd"),
                             capture_output=True, text=True, check=True).stdout
        # miniupnpd matches the IP protocol number: 6 TCP, 17 (0x11) UDP.
        names = {"0x6": "tcp", "0x11": "udp"}
        return [(names.get(proto, proto), ext, address, port) for proto, ext, address, port in
                re.findall(r"@nh,72,8 (0x[0-9a-f]+) th dport (\d+) dnat ip to ([\d.]+):(\d+)",
                           out)]

    def listed(self):
        """The IGD's list as upnpc -l shows it from the LAN."""
        return subprocess.run(["upnpc", "-l"], capture_output=True, text=True,
                              timeout=30).stdout

    def seed(self, name, options=()):
        """Kelvara seeding the fixture's torrent, with state kept in the test's folder."""
        tmp = self.path(name + "-tmp")
        if not os.path.exists(storage_of(tmp)):
            os.makedirs(storage_of(tmp), mode=0o700)
            shutil.copy(self.root, os.path.join(storage_of(tmp), "clip"))
        self.run_kelvara(self.torrent, name=name, tmp=tmp, options=options,
                         env={"XDG_STATE_HOME": self.path("state")})
        self.wait_log(name + ".log", "pieces downloaded (100%)", 30, "Kelvara's check")

    def search(self, name, pattern, what):
        """The first match of PATTERN in log NAME, waited for."""
        found = []
        wait(lambda: found.append(re.search(pattern, self.log(name))) or found[-1], BOUND,
             what, self)
        return found[-1]

    def mapped(self, name, protocol):
        m = self.search(name + ".log", r"port mapping: " + protocol +
                        r" maps ([\d.]+):(\d+) \(TCP, UDP\) to port (\d+)",
                        f"the {protocol} mapping")
        return m.group(1), int(m.group(2)), int(m.group(3))

    def status(self):
        with urllib.request.urlopen("http://127.0.0.1:5700/status.json", timeout=10) as r:
            return json.load(r)[0]["port_mapping"]

    def outside_download(self, port):
        """A libtorrent leech outside dials WAN:PORT and gets payload from Kelvara."""
        down = self.path("outside-down")
        shutil.rmtree(down, ignore_errors=True)
        os.makedirs(down)
        self.start(self.inside(self.outside, PYTHON, SEEDER, self.torrent, down, OUTSIDE, "6881",
                               "--leech", "--no-announce", "--tcp-only", "--progress",
                               "--peer", f"{WAN}:{port}", "--seconds", str(BOUND)),
                   "outside.log")

        def got_bytes():
            log = self.log("outside.log")
            return "done" in log.split() or \
                any(int(b) > 0 for b in re.findall(r"progress \S+ (\d+)", log))
        wait(got_bytes, BOUND, "the outside peer's first verified bytes", self)

    def stop_kelvara(self):
        self.host.terminate()
        self.host.wait(30)
        self.host = None


def fixture(s):
    s.root = s.content("clip", {"clip": 2_000_000})
    s.torrent = s.path("clip.torrent")
    subprocess.run(["mktorrent", "-l", "16", "-o", s.torrent, s.root], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def upnp(s):
    fixture(s)
    s.links()
    s.start_miniupnpd(upnp=True)
    s.seed("first")
    address, external, port = s.mapped("first", "UPnP IGD")
    if address != WAN or external != port:
        raise Failure(f"mapped {address}:{external} for port {port}")
    listing = s.listed()
    for proto in ("TCP", "UDP"):
        if not re.search(rf"{proto}\s+{port}->{HOME}:{port}\s+'Kelvara'", listing):
            raise Failure(f"no {proto} mapping of {port} in upnpc -l:\n{listing}")
    status = s.status()
    if status != {"protocol": "UPnP IGD", "external_address": WAN, "external_port": port,
                  "internal_port": port, "udp": True, "lease_seconds": 3600}:
        raise Failure(f"status.json port_mapping: {status}")
    if {("tcp", str(port), HOME, str(port)), ("udp", str(port), HOME, str(port))} - \
            set(s.forwarded()):
        raise Failure(f"the router does not forward {port}: {s.forwarded()}")
    s.outside_download(port)
    s.stop_kelvara()
    if s.forwarded():
        raise Failure(f"forwards left after the exit: {s.forwarded()}")
    with open(s.path("state", "kelvara", "peer_port")) as f:
        if f.read() != f"{port}\n":
            raise Failure("the peer port was not kept")
    # The next run listens on the same port, and the router forwards it again.
    s.seed("second")
    if s.mapped("second", "UPnP IGD")[2] != port:
        raise Failure("the second run took another port")


def natpmp(s):
    fixture(s)
    s.links()
    s.start_miniupnpd(upnp=False)
    wanted = 40123
    s.seed("kelvara", options=["--peer-port", str(wanted)])
    address, external, port = s.mapped("kelvara", "NAT-PMP")
    if (address, port) != (WAN, wanted):
        raise Failure(f"mapped {address}:{external} for port {port}")
    forwards = s.forwarded()
    for proto in ("tcp", "udp"):
        if (proto, str(external), HOME, str(wanted)) not in forwards:
            raise Failure(f"no {proto} forward of {external} in {forwards}")
    s.outside_download(external)
    s.stop_kelvara()
    if s.forwarded():
        raise Failure(f"forwards left after the exit: {s.forwarded()}")


def none(s):
    fixture(s)
    s.seed("kelvara")
    line = s.search("kelvara.log", r"port mapping: none \((.*)\)", "the failure line")
    status = s.status()
    if set(status) != {"failure"} or line.group(1) != status["failure"]:
        raise Failure(f"status.json port_mapping: {status}")
    time.sleep(2)
    if s.log("kelvara.log").count("port mapping:") != 1:
        raise Failure("more than one line for the failure")


if __name__ == "__main__":
    sys.exit(run(Home, {"upnp": upnp, "natpmp": natpmp, "none": none}))
