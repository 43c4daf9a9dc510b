#!/usr/bin/python3
"""libtorrent sessions with the DHT on, on loopback only: plain nodes, a seeder and a leecher.

usage: lt_dht.py [--node ADDR:PORT]... [--bootstrap ADDR:PORT] [--seed ADDR:PORT TORRENT DIR]
                 [--leech ADDR:PORT SOURCE DIR] [--seconds N]

Every session listens on its own loopback address (an IPv6 one bracketed, "[::1]:PORT": the
sessions then share ::1, each on its own port) and bootstraps its DHT from --bootstrap (by
default the first --node); libtorrent's filters for loopback and same-network nodes are off
(see TESTING.md "DHT on loopback"), and everything else that would leave the machine is off:
LSD, UPnP, NAT-PMP, µTP (Kelvara speaks TCP only). No session has a tracker. The seeder (a
.torrent without trackers, seed mode) announces itself to the DHT; the leecher's SOURCE is a
.torrent (trackers dropped) or a 40-hex info hash, and it finds its peers through the DHT
alone. Plain peer-wire both ways (Kelvara does not encrypt).

Lines on standard output, each with the seconds since the start:
  "T node ADDR:PORT"           a node session listens
  "T ready"                    every session listens
  "T seed announced"           a plain node's get_peers finds the seeder: the DHT knows it
  "T leech peer ADDR:PORT"     the leecher's first peer (from the DHT)
  "T leech mib"                the leecher holds its first MiB
  "T leech done"               the leecher has everything
  "T dht nodes N N ..."        each session's routing table, every few seconds
It runs for --seconds (default 120) or until SIGTERM.
"""
import argparse
import signal
import sys
import time

import warnings

import libtorrent as lt

warnings.simplefilter("ignore", DeprecationWarning)  # session.status(): still the simplest

START = time.time()


def say(text):
    print(f"{time.time() - START:.3f} {text}", flush=True)


def session(address_port, bootstrap):
    address, port = address_port.rsplit(":", 1)
    settings = {
        "listen_interfaces": f"{address}:{port}",
        "outgoing_interfaces": address.strip("[]"),
        "enable_dht": True,
        "dht_bootstrap_nodes": bootstrap,
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_enforce_node_id": False,
        "dht_prefer_verified_node_ids": False,
        "dht_ignore_dark_internet": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "out_enc_policy": 2,  # disabled: plain peer-wire
        "in_enc_policy": 1,   # enabled: accepts both
        "allow_multiple_connections_per_ip": True,
        "no_connect_privileged_ports": False,  # Kelvara's peer port may lie below 1024
        "alert_mask": (lt.alert.category_t.error_notification
                       | lt.alert.category_t.status_notification
                       | lt.alert.category_t.peer_notification
                       | lt.alert.category_t.dht_notification
                       | lt.alert.category_t.dht_operation_notification
                       | lt.alert.category_t.tracker_notification),
    }
    return lt.session(settings)


def add(s, source, save, seed):
    params = lt.add_torrent_params()
    if len(source) == 40 and all(c in "0123456789abcdefABCDEF" for c in source):
        params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(source)))
    else:
        info = lt.torrent_info(source)
        params.ti = info
    params.save_path = save
    params.trackers = []
    if seed:
        params.flags |= lt.torrent_flags.seed_mode
    h = s.add_torrent(params)
    h.replace_trackers([])
    h.force_dht_announce()
    return h


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", action="append", default=[])
    parser.add_argument("--bootstrap")
    parser.add_argument("--seed", nargs=3, metavar=("ADDR:PORT", "TORRENT", "DIR"))
    parser.add_argument("--leech", nargs=3, metavar=("ADDR:PORT", "SOURCE", "DIR"))
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--mesh", action="store_true",
                        help="every node told of every other at once (a full network from the start)")
    args = parser.parse_args()
    bootstrap = args.bootstrap or (args.node[0] if args.node else "")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    sessions = []
    for n in args.node:
        sessions.append(("node", session(n, bootstrap)))
        say(f"node {n}")
    if args.mesh:
        for _, s in sessions:
            for n in args.node:
                host, port = n.rsplit(":", 1)
                s.add_dht_node((host.strip("[]"), int(port)))
    seed = leech = None
    if args.seed:
        s = session(args.seed[0], bootstrap)
        sessions.append(("seed", s))
        seed = add(s, args.seed[1], args.seed[2], True)
    if args.leech:
        s = session(args.leech[0], bootstrap)
        sessions.append(("leech", s))
        leech = add(s, args.leech[1], args.leech[2], False)
    seed_hash = seed.info_hashes().v1 if seed is not None else None
    say("ready")

    announced = first_peer = mib = done = False
    last_report = 0
    reannounce = time.time() + 2
    deadline = time.time() + args.seconds
    while not stop and time.time() < deadline:
        for role, s in sessions:
            for a in s.pop_alerts():
                if (role == "node" and not announced and seed is not None
                        and isinstance(a, lt.dht_get_peers_reply_alert)
                        and a.info_hash == seed_hash and a.num_peers() > 0):
                    announced = True
                    say("seed announced")
                if isinstance(a, (lt.torrent_error_alert, lt.listen_failed_alert)):
                    say(f"{role} error {a.message()}")
        if leech is not None:
            if not first_peer:
                for p in leech.get_peer_info():
                    first_peer = True
                    say(f"leech peer {p.ip[0]}:{p.ip[1]}")
                    break
            st = leech.status()
            if not mib and st.total_wanted_done >= 1 << 20:
                mib = True
                say("leech mib")
            if not done and st.is_seeding:
                done = True
                say("leech done")
        # The first announces may go out before the DHT knows anybody: again, until the seeder
        # can be found (asked from the first node) or the leecher has a peer.
        if time.time() > reannounce and not (announced and (leech is None or first_peer)):
            for h in (seed, leech):
                if h is not None:
                    h.force_dht_announce()
            if seed is not None and not announced and sessions[0][0] == "node":
                sessions[0][1].dht_get_peers(seed_hash)
            reannounce = time.time() + 2
        if time.time() - last_report > 5:
            last_report = time.time()
            say("dht nodes " + " ".join(str(s.status().dht_nodes) for _, s in sessions))
        time.sleep(0.02)
    return 0


if __name__ == "__main__":
    sys.exit(main())
