#!/usr/bin/python3
"""Peers found by local service discovery alone: no tracker, no DHT, no address given.

usage: lsd.py KELVARA SCENARIO

The namespace's loopback carries multicast (a route for 239.0.0.0/8 on lo), so that the
announces sent to 239.192.152.143:6771 come back to every socket of the group on the machine.

Scenarios:
  kelvaras    a Kelvara seeding and a second one leeching the same .torrent find each other and
              the leecher completes; neither takes its own announces for a peer.
  libtorrent  on 10.77.0.x, libtorrent with LSD on: a libtorrent leecher gets the file from a
              Kelvara seeder it heard of, and a Kelvara leecher from a libtorrent seeder.
  ipv6        two Kelvaras find each other on [ff15::efc0:988f]:6771 alone (a veth pair).
  private     a Kelvara on a private and a public torrent announces only the public one, and
              takes no peer for the private one from a forged announce; a forged announce
              naming the HTTP server's port or its own peer port is not dialled.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "harness"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from harness import (PYTHON, SEEDER, Failure, Swarm, free_port, info_hash, run,  # noqa: E402
                     same_tree, storage_of, wait)

GROUP = ("239.192.152.143", 6771)
LSD_ON = {"KELVARA_LSD": "on", "KELVARA_INSTANCE": "alone"}


def multicast_on_loopback(source):
    subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
    subprocess.run(["ip", "route", "add", "239.0.0.0/8", "dev", "lo", "src", source], check=True)


def make_torrent(s, root, private=False):
    """A .torrent without any tracker."""
    out = s.path(os.path.basename(root) + ".torrent")
    subprocess.run(["mktorrent", *(["-p"] if private else []), "-l", "16", "-o", out, root],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def seeding(s, root, torrent, name):
    """A Kelvara with the content already in its storage, LSD on."""
    tmp = s.path(name + "-tmp")
    os.makedirs(storage_of(tmp), mode=0o700, exist_ok=True)
    shutil.copy(root, os.path.join(storage_of(tmp), os.path.basename(root)))
    s.run_kelvara(torrent, name=name, tmp=tmp, env=LSD_ON)
    return s.host


def group_listener():
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    r.bind(("0.0.0.0", GROUP[1]))
    r.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP[0]), socket.inet_aton("0.0.0.0")))
    r.settimeout(0.5)
    return r


def announce(h, port, cookie="test"):
    return (f"BT-SEARCH * HTTP/1.1\r\nHost: {GROUP[0]}:{GROUP[1]}\r\nPort: {port}\r\n"
            f"Infohash: {h}\r\ncookie: {cookie}\r\n\r\n\r\n").encode()


def peer_lines(s, log):
    return re.findall(r"^lsd: peer (\S+) for ([0-9a-f]{40})$", s.log(log), re.M)


def scenario_kelvaras(s):
    multicast_on_loopback("127.0.0.1")
    root = s.content("clip.bin", {"clip.bin": 3_000_000})
    torrent = make_torrent(s, root)
    h = info_hash(torrent)
    seeder = seeding(s, root, torrent, "seeder")
    wait(lambda: "lsd: listening on 239.192.152.143:6771" in s.log("seeder.log"), 20,
         "the seeder's LSD", s)
    tmp = s.run_kelvara(torrent, name="leecher", env=LSD_ON)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    if seeder.poll() is not None:
        raise Failure(f"the seeder exited with {seeder.returncode}")
    heard = peer_lines(s, "leecher.log") + peer_lines(s, "seeder.log")
    if not any(hash_ == h for _, hash_ in heard):
        raise Failure("no \"lsd: peer\" line for the torrent in either log")
    # Each heard the other only: its own announces, which come back to it, are dropped by their
    # cookie before the address rules would refuse them as this process.
    for name in ("seeder", "leecher"):
        if "from local peer" in s.log(name + ".log"):
            raise Failure(f"the {name} took its own announce for a peer's")


def scenario_ipv6(s):
    # A veth pair carries IPv6 multicast where loopback does not; IPv4 has no multicast route.
    for command in ("ip link add v0 type veth peer name v1", "ip link set v0 up",
                    "ip link set v1 up", "ip -6 addr add fd77::1/64 dev v0 nodad",
                    "ip -6 addr add fd77::2/64 dev v1 nodad",
                    "ip -6 route add ff15::/16 dev v0 table local"):
        subprocess.run(command.split(), check=True)
    root = s.content("clip.bin", {"clip.bin": 1_000_000})
    torrent = make_torrent(s, root)
    seeder = seeding(s, root, torrent, "seeder")
    wait(lambda: "lsd: listening on [ff15::efc0:988f]:6771" in s.log("seeder.log"), 20,
         "the seeder's IPv6 socket", s)
    tmp = s.run_kelvara(torrent, name="leecher", env=LSD_ON)
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60, "the download", s)
    if seeder.poll() is not None:
        raise Failure(f"the seeder exited with {seeder.returncode}")
    heard = peer_lines(s, "leecher.log") + peer_lines(s, "seeder.log")
    if not any(e.startswith("[fd77::1]:") for e, _ in heard):
        raise Failure(f"no peer heard over IPv6: {heard}")


def swarm_port(pid):
    import swarm  # noqa: E402 (tests/swarm/swarm.py)
    return swarm.listening_port(pid)


def scenario_libtorrent(s):
    for a in ("10.77.0.1", "10.77.0.2", "10.77.0.3"):
        subprocess.run(["ip", "addr", "add", a + "/24", "dev", "lo"], check=True)
    multicast_on_loopback("10.77.0.1")
    root = s.content("clip.bin", {"clip.bin": 2_000_000})
    torrent = make_torrent(s, root)
    # libtorrent announces a torrent as it starts (three times, 2 s apart), then every five
    # minutes: each direction is shown by the side that starts first, the other one's
    # announces alone reaching it.
    os.makedirs(s.path("leech"))
    leecher = s.start([PYTHON, SEEDER, torrent, s.path("leech"), "10.77.0.3", str(free_port()),
                       "--lsd", "--leech", "--seconds", "100"], "lt-leecher.log")
    time.sleep(6)
    seeder = seeding(s, root, torrent, "seeder")
    wait(lambda: same_tree(root, s.path("leech", "clip.bin")), 60,
         "the libtorrent leecher, from Kelvara's announce", s)
    for p in (seeder, leecher):
        p.terminate()
        p.wait(10)
    tmp = s.run_kelvara(torrent, name="leecher", env=LSD_ON)
    wait(lambda: "lsd: listening on 239.192.152.143:6771" in s.log("leecher.log"), 20,
         "the leecher's LSD", s)
    s.start([PYTHON, SEEDER, torrent, s.path("src"), "10.77.0.2", str(free_port()), "--lsd",
             "--seconds", "100"], "lt-seeder.log")
    wait(lambda: same_tree(root, os.path.join(storage_of(tmp), "clip.bin")), 60,
         "Kelvara's download, from libtorrent's announce", s)
    if not any(e.startswith("10.77.0.2:") for e, _ in peer_lines(s, "leecher.log")):
        raise Failure("Kelvara heard no announce of the libtorrent seeder")


def scenario_private(s):
    multicast_on_loopback("127.0.0.1")
    secret = s.content("secret.bin", {"secret.bin": 100_000})
    public = s.content("public.bin", {"public.bin": 100_000})
    private_torrent = make_torrent(s, secret, private=True)
    public_torrent = make_torrent(s, public)
    hp, hq = info_hash(private_torrent), info_hash(public_torrent)
    listener = group_listener()
    tmp = s.path("kelvara-tmp")
    os.makedirs(tmp)
    s.host = s.start([s.kelvara, "--headless", private_torrent, public_torrent], "kelvara.log",
                     env=dict(os.environ, TMPDIR=tmp + "/", **LSD_ON))
    seen = ""
    deadline = time.time() + 20
    while hq.upper() not in seen.upper() and time.time() < deadline:
        try:
            seen += listener.recv(2000).decode("latin-1")
        except socket.timeout:
            s.check_host_alive()
    if hq.upper() not in seen.upper():
        raise Failure("the public torrent was not announced")
    if hp.upper() in seen.upper():
        raise Failure("the private torrent was announced")
    if not re.search(r"^Port: \d+\r$", seen, re.M) or "cookie: " not in seen:
        raise Failure(f"an announce without Port or cookie: {seen!r}")
    # Forged announces: a peer for the private torrent, and for the public one the HTTP
    # server's port and Kelvara's own peer port on its own address.
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    peer.bind(("127.0.0.1", 0))
    peer.listen(4)
    peer.settimeout(0.2)
    own = swarm_port(s.host.pid)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for datagram in (announce(hp, peer.getsockname()[1]), announce(hq, 5700), announce(hq, own)):
        sender.sendto(datagram, GROUP)
    time.sleep(4)  # the candidates are dialled once a second
    try:
        peer.accept()
        raise Failure("Kelvara dialled the peer of a forged announce for the private torrent")
    except socket.timeout:
        pass
    lines = peer_lines(s, "kelvara.log")
    if any(hash_ == hp for _, hash_ in lines):
        raise Failure(f"a peer taken for the private torrent: {lines}")
    # The endpoints that are this process are refused as every other source's are.
    text = s.log("kelvara.log")
    if "local peer 127.0.0.1" not in text:
        raise Failure("no refusal named for the forged announces of this process's own ports")


if __name__ == "__main__":
    sys.exit(run(Swarm, {"kelvaras": scenario_kelvaras, "libtorrent": scenario_libtorrent,
                         "private": scenario_private, "ipv6": scenario_ipv6}))
