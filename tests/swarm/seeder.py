#!/usr/bin/python3
"""A libtorrent peer for Kelvara's tests: seeds (or leeches) one torrent on one loopback address.

usage: seeder.py TORRENT SAVE_DIR ADDRESS PORT [--leech] [--rate BYTES/S] [--seconds N]
                 [--peer ADDRESS:PORT]... (ADDRESS may be [IPv6]) [--no-announce] [--progress] [--no-pex]
                 [--reconnect SECONDS] [--encrypted | --plain] [--ready-when-seeding] [--uploaded]
                 [--metadata FILE] [--show-peers] [--sources] [--tcp-only] [--lsd]

TORRENT is a .torrent file or a magnet link (which leeches); with --metadata, the info
dictionary's bytes as the leech got them go to FILE and "metadata" is printed. --show-peers
prints "peer ADDRESS:PORT pex" (or "other") for each peer when it is first connected, "pex"
when it was learned by peer exchange. --sources prints "source ADDRESS BYTES" once a second for
each connected peer whose payload sent to this one has grown, BYTES its total on the
connection.

Everything that would leave the machine is off (DHT, LSD, UPnP, NAT-PMP); --lsd switches local
service discovery on, for a namespace whose link carries multicast. Prints "ready" once
it is seeding, "done" when a leech has all pieces (with --progress, before that every half
second "progress TIME BYTES": the wall-clock time and the bytes it has verified; with
--uploaded, "uploaded BYTES" each time its payload upload grows), and exits after --seconds
(default 120) or on SIGTERM. With --encrypted it speaks only RC4-encrypted streams (message
stream encryption forced both ways), with --plain only plain ones (encrypted handshakes
refused both ways). With --tcp-only it neither accepts nor makes µTP connections; --tick-ms sets libtorrent's
tick, whose length is also the step in which a --rate limit hands out its quota.
"""
import argparse
import signal
import sys
import time

import libtorrent as lt

parser = argparse.ArgumentParser()
parser.add_argument("torrent")
parser.add_argument("save")
parser.add_argument("address")
parser.add_argument("port", type=int)
parser.add_argument("--leech", action="store_true")
parser.add_argument("--rate", type=int, default=0)
parser.add_argument("--seconds", type=float, default=120)
parser.add_argument("--peer", action="append", default=[], help="ADDRESS:PORT to connect to")
parser.add_argument("--no-announce", action="store_true", help="tell no tracker about itself")
parser.add_argument("--progress", action="store_true", help="print the leech's progress")
parser.add_argument("--no-pex", action="store_true", help="learn no peers by peer exchange")
parser.add_argument("--ready-when-seeding", action="store_true",
                    help="say ready only once the torrent seeds, started by the session's "
                    "queue (about half a second: it refuses peers before)")
parser.add_argument("--reconnect", type=int, default=0,
                    help="seconds before a peer that was let go is dialled again")
parser.add_argument("--encrypted", action="store_true",
                    help="only encrypted connections (pe_forced, rc4), both ways")
parser.add_argument("--plain", action="store_true",
                    help="only plain connections (pe_disabled), both ways")
parser.add_argument("--uploaded", action="store_true", help="print the payload uploaded")
parser.add_argument("--metadata", help="where the info dictionary's bytes go once known")
parser.add_argument("--show-peers", action="store_true", help="print each connected peer")
parser.add_argument("--sources", action="store_true",
                    help="print the payload each peer has sent, once a second")
parser.add_argument("--lsd", action="store_true", help="local service discovery on")
parser.add_argument("--tcp-only", action="store_true", help="no µTP, either way")
parser.add_argument("--tick-ms", type=int, default=0,
                    help="libtorrent's tick (default 500 ms), which also paces --rate")
args = parser.parse_args()

# An IPv6 address ("::1") is bracketed beside its port.
listen_address = f"[{args.address}]" if ":" in args.address else args.address
settings = {
    "listen_interfaces": f"{listen_address}:{args.port}",
    "outgoing_interfaces": args.address,
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "allow_multiple_connections_per_ip": True,
    "announce_to_all_tiers": True,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
}
if args.encrypted:
    settings["out_enc_policy"] = int(lt.enc_policy.pe_forced)
    settings["in_enc_policy"] = int(lt.enc_policy.pe_forced)
    settings["allowed_enc_level"] = int(lt.enc_level.pe_rc4)
if args.plain:
    settings["out_enc_policy"] = int(lt.enc_policy.pe_disabled)
    settings["in_enc_policy"] = int(lt.enc_policy.pe_disabled)
if args.tick_ms:
    settings["tick_interval"] = args.tick_ms
if args.lsd:
    settings["enable_lsd"] = True
if args.tcp_only:
    settings["enable_incoming_utp"] = False
    settings["enable_outgoing_utp"] = False
if args.reconnect:
    settings["min_reconnect_time"] = args.reconnect
if args.rate:
    settings["upload_rate_limit"] = args.rate
    settings["ignore_limits_on_local_network"] = False
session = lt.session(settings)
magnet = args.torrent.startswith("magnet:")
if magnet:
    params = lt.parse_magnet_uri(args.torrent)
    args.leech = True
else:
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.torrent)
params.save_path = args.save
if not args.leech:
    params.flags |= lt.torrent_flags.seed_mode
if args.no_pex:
    params.flags |= lt.torrent_flags.disable_pex
handle = session.add_torrent(params)
if args.no_announce:
    handle.replace_trackers([])
for p in args.peer:
    host, port = p.rsplit(":", 1)
    handle.connect_peer((host.strip("[]"), int(port)))

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, on_term)
# libtorrent holds a new torrent paused until its session's queue starts it (about half a
# second, longer on a busy machine) and resets every connection meanwhile: a peer that dialled
# in that time would wait out its retry delay. So "ready" waits until the torrent runs (with
# --ready-when-seeding, until it seeds), for at most 10 s.
limit = time.time() + 10
while time.time() < limit:
    status = handle.status()
    if not status.paused and (not args.ready_when_seeding or
                              status.state == lt.torrent_status.seeding):
        break
    time.sleep(0.02)
print("ready", flush=True)
deadline = time.time() + args.seconds
done = False
next_progress = time.time()
uploaded = 0
metadata_written = False
peers_seen = set()
sources = {}
next_sources = time.time()
while not stop and time.time() < deadline:
    status = handle.status()
    if args.uploaded and status.all_time_upload > uploaded:
        uploaded = status.all_time_upload
        print(f"uploaded {uploaded}", flush=True)
    if args.metadata and not metadata_written and status.has_metadata:
        with open(args.metadata, "wb") as f:
            f.write(handle.torrent_file().metadata())
        print("metadata", flush=True)
        metadata_written = True
    if args.show_peers:
        for peer in handle.get_peer_info():
            endpoint = f"{peer.ip[0]}:{peer.ip[1]}"
            if peer.flags & lt.peer_info.connecting or endpoint in peers_seen:
                continue
            peers_seen.add(endpoint)
            learned = "pex" if peer.source & lt.peer_info.pex else "other"
            print(f"peer {endpoint} {learned}", flush=True)
    if args.sources and time.time() >= next_sources:
        next_sources += 1
        for peer in handle.get_peer_info():
            endpoint = f"{peer.ip[0]}:{peer.ip[1]}"
            if peer.total_download > sources.get(endpoint, 0):
                sources[endpoint] = peer.total_download
                print(f"source {peer.ip[0]} {peer.total_download}", flush=True)
    if args.leech and not done and status.is_seeding:
        print("done", flush=True)
        done = True
    if args.progress and not done and time.time() >= next_progress:
        print(f"progress {time.time():.3f} {status.total_wanted_done}", flush=True)
        next_progress += 0.5
    time.sleep(0.05)
sys.exit(0)
