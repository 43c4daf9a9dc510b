#!/usr/bin/python3
"""Many libtorrent seeders of one torrent in one process: a session each on its own loopback
address, for the benchmarks that need a big swarm (40 or 80 peers) without as many Pythons.

usage: many_seeders.py TORRENT SAVE_DIR COUNT FIRST_ADDRESS PORT [--rate BYTES/S] [--seconds N]
                       [--peer ADDRESS:PORT]...

Session i listens on FIRST_ADDRESS + i (e.g. 127.0.1.1, 127.0.1.2, ...) and PORT, seeds in
seed_mode and announces to the torrent's tracker; --rate limits each session's upload, --peer
has every session dial that address too. Nothing leaves the machine (DHT, LSD, UPnP, NAT-PMP
off). Prints "ready" once every session listens, then "uploaded BYTES" (the payload all
sessions have sent so far) every half second and once more on SIGTERM before it exits, or
after --seconds (default 300).
"""
import argparse
import ipaddress
import signal
import sys
import time

import libtorrent as lt

parser = argparse.ArgumentParser()
parser.add_argument("torrent")
parser.add_argument("save")
parser.add_argument("count", type=int)
parser.add_argument("first_address")
parser.add_argument("port", type=int)
parser.add_argument("--rate", type=int, default=0)
parser.add_argument("--seconds", type=float, default=300)
parser.add_argument("--peer", action="append", default=[])
args = parser.parse_args()

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, on_term)

info = lt.torrent_info(args.torrent)
first = ipaddress.IPv4Address(args.first_address)
sessions, handles = [], []
for i in range(args.count):
    address = str(first + i)
    settings = {
        "listen_interfaces": f"{address}:{args.port}",
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "announce_to_all_tiers": True,
        "aio_threads": 1,
        "hashing_threads": 1,
        "alert_mask": lt.alert.category_t.error_notification,
    }
    if args.rate:
        settings["upload_rate_limit"] = args.rate
        settings["ignore_limits_on_local_network"] = False
    session = lt.session(settings)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = args.save
    params.flags |= lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)
    for p in args.peer:
        host, port = p.rsplit(":", 1)
        handle.connect_peer((host, int(port)))
    sessions.append(session)
    handles.append(handle)


def uploaded():
    return sum(h.status().total_payload_upload for h in handles)


print("ready", flush=True)
deadline = time.time() + args.seconds
while not stop and time.time() < deadline:
    print(f"uploaded {uploaded()}", flush=True)
    time.sleep(0.5)
print(f"uploaded {uploaded()}", flush=True)
sys.exit(0)
