#!/usr/bin/python3
"""Records the seed corpora of the fuzz targets from real programs talking on loopback.

usage: record_seeds.py TARGET FIXTURES OUT

TARGET is one of the fuzz targets; FIXTURES the directory that the fuzz target filled with its
fixtures' .torrent files and content (KELVARA_FUZZ_FIXTURES=DIR build-fuzz/fuzz/TARGET_fuzz
-runs=0 EMPTY_DIR; for bdecode: the corpus directory, whose other corpora it reads); OUT the
corpus directory to write. Each seed is the bytes a real program sent or wrote, as the engine
would receive them:
  http_request  requests of curl, wget, Chromium, aria2c and libtorrent (as tracker clients)
  http_tracker  opentracker's answers to announces over HTTP
  udp_tracker   opentracker's connect and announce answers (length-prefixed datagrams)
  peer_wire     libtorrent seeding the fixtures (blocks, metadata, peer exchange) and leeching
                one: what it sends after the handshake, behind the target's flag byte
  metainfo      .torrent files of mktorrent, transmission-create and libtorrent (v1 and
                hybrid), magnet links of libtorrent and transmission-show
  bdecode       the bencoded values in the other corpora (metainfo, tracker bodies,
                extension messages)
  dht_krpc      a libtorrent DHT node: the queries it sends a node it bootstraps from, and
                its answers to ping, find_node, get_peers (with nodes, with values),
                announce_peer (good and bad token) and an unknown method, behind the target's
                selector bytes (FIXTURES is not used: pass -). libtorrent's DHT must not reach
                anything beyond loopback: this one runs only inside a network namespace of its
                own: unshare -n sh -c 'ip link set lo up; fuzz/capture/record_seeds.py dht_krpc
                - fuzz/corpus/dht_krpc'
Everything listens on 127.0.0.1 ports above 61000 and is stopped before the script ends (the
peer_wire recording waits a minute for libtorrent's peer exchange).
"""
import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def bdecode(s, i=0):
    c = s[i:i + 1]
    if c == b"d":
        i, d = i + 1, {}
        while s[i:i + 1] != b"e":
            k, i = bdecode(s, i)
            d[k], i = bdecode(s, i)
        return d, i + 1
    if c == b"l":
        i, out = i + 1, []
        while s[i:i + 1] != b"e":
            v, i = bdecode(s, i)
            out.append(v)
        return out, i + 1
    if c == b"i":
        j = s.index(b"e", i)
        return int(s[i + 1:j]), j + 1
    j = s.index(b":", i)
    n = int(s[i:j])
    return s[j + 1:j + 1 + n], j + 1 + n


def info_hash(torrent_file):
    s = open(torrent_file, "rb").read()
    start = s.index(b"4:info") + 6
    _, end = bdecode(s, start)
    return hashlib.sha1(s[start:end]).digest()


def free_port(kind=socket.SOCK_STREAM, start=61100):
    for port in range(start, 65000):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise SystemExit("no free port")


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")


class recorder:
    """A TCP listener that records each request up to its blank line and answers it."""

    def __init__(self, answer):
        self.port = free_port()
        self.answer = answer
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            c.settimeout(2)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                c.sendall(self.answer(data))
            except OSError:
                pass
            c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def run(cmd, timeout=60):
    """Runs a client to its end, or stops it (by its process id) after `timeout` seconds."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def http_request(fixtures, out):
    hashes = {n: info_hash(os.path.join(fixtures, n + ".torrent")).hex()
              for n in ("movie.mp4", "album", "partial", "fetching", "big.mkv")}
    movie, album, partial = hashes["movie.mp4"], hashes["album"], hashes["partial"]
    page = (f"<!DOCTYPE html><video src='/{movie}/files/movie.mp4' autoplay muted></video>"
            f"<a href='/{album}/files/album/'>album</a>").encode()

    def answer(request):
        if request.startswith(b"GET /page.html"):
            return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                    + str(len(page)).encode() + b"\r\nConnection: close\r\n\r\n" + page)
        if b"/announce" in request.split(b"\r\n")[0]:
            body = b"d8:intervali1800e5:peers6:\x7f\x00\x00\x01\x1a\xe1e"
            return (b"HTTP/1.0 200 OK\r\nContent-Length: " + str(len(body)).encode()
                    + b"\r\n\r\n" + body)
        return b"HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nNot found"

    r = recorder(answer)
    base = f"http://127.0.0.1:{r.port}"
    seeds = []

    def curl(name, path, *extra):
        before = len(r.requests)
        run(["curl", "-s", "-o", "/dev/null", "--max-time", "5", *extra, base + path])
        seeds.append((name, before))

    curl("curl-list", "/")
    curl("curl-folder", f"/{movie}/files")
    curl("curl-file", f"/{movie}/files/movie.mp4")
    curl("curl-range-open", f"/{movie}/files/movie.mp4", "-r", "100-")
    curl("curl-range-suffix", f"/{movie}/files/movie.mp4", "-r", "-100")
    curl("curl-range-both", f"/{album}/files/album/dir/clip.mp4", "-r", "250-260")
    curl("curl-range-beyond", f"/{movie}/files/movie.mp4", "-r", "1000-")
    curl("curl-big-range", f"/{hashes['big.mkv']}/files/big.mkv", "-r", "1000-150000")
    curl("curl-file-list", f"/{album}/files/album", "-H", "Accept: text/html,*/*")
    curl("curl-waiting", f"/{partial}/files/partial/two.mkv", "-r", "0-")
    curl("curl-escapes", f"/{album}%2Ffiles%2Falbum%2Fdir%2Fclip%2Emp4")
    curl("curl-metadata-unknown", f"/{hashes['fetching']}/files")
    curl("curl-quit", "/quit")
    before = len(r.requests)
    run(["wget", "-q", "-O", "/dev/null", "-t", "1", "-T", "5",
         f"{base}/{album}/files/album/README"])
    seeds.append(("wget-file", before))

    # Chromium loads a page whose video names a fixture: its range request for the file too.
    before = len(r.requests)
    with tempfile.TemporaryDirectory() as profile:
        run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
             "--autoplay-policy=no-user-gesture-required", "--virtual-time-budget=3000",
             "--dump-dom", base + "/page.html"])
    seeds.append(("chromium", before))

    # Tracker clients announcing to this server (the engine answers /announce itself).
    with tempfile.TemporaryDirectory() as work:
        torrent = os.path.join(work, "movie.torrent")
        meta = open(os.path.join(fixtures, "movie.mp4.torrent"), "rb").read()
        announce = f"{base}/announce".encode()
        with open(torrent, "wb") as f:
            f.write(b"d8:announce" + str(len(announce)).encode() + b":" + announce + meta[1:])
        before = len(r.requests)
        run(["aria2c", "--no-conf", "--enable-dht=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--seed-time=0", "--bt-stop-timeout=3",
             "--listen-port=61999", f"--dir={work}", torrent], timeout=8)
        seeds.append(("aria2c-announce", before))
        before = len(r.requests)
        libtorrent_announce(torrent, work)
        seeds.append(("libtorrent-announce", before))
    r.close()

    # Several requests of one client: the names of those kept, in order (Chromium's favicon
    # request and libtorrent's second announce are left out).
    names = {"chromium": ["chromium-page", "chromium-video"], "libtorrent-announce": [
        "libtorrent-announce"], "aria2c-announce": ["aria2c-announce"]}
    for n, (name, start) in enumerate(seeds):
        end = seeds[n + 1][1] if n + 1 < len(seeds) else len(r.requests)
        for request, kept in zip(r.requests[start:end], names.get(name, [name])):
            write(out, kept, request)


def libtorrent_announce(torrent, work):
    import libtorrent as lt
    session = lt.session({"listen_interfaces": "127.0.0.1:61998", "enable_dht": False,
                          "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False})
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = work
    session.add_torrent(params)
    time.sleep(3)
    del session


def lt_session(port, **extra):
    import libtorrent as lt
    settings = {"listen_interfaces": f"127.0.0.1:{port}", "enable_dht": False,
                "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                "allow_multiple_connections_per_ip": True,
                # Plain peer wire, no encrypted handshake.
                "out_enc_policy": 2, "in_enc_policy": 1}
    settings.update(extra)
    return lt.session(settings)


def lt_add(session, torrent, save, seed):
    import libtorrent as lt
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    if seed:
        params.flags |= lt.torrent_flags.seed_mode
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    return session.add_torrent(params)


def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def our_handshake(hash_bytes, peer_id=b"-KV0001-recordseeds0"):
    return b"\x13BitTorrent protocol" + b"\0\0\0\0\0\x10\0\0" + hash_bytes + peer_id


def read_for(sock, seconds, until=None):
    """Everything the socket brings within `seconds` (or until `until(data)` holds)."""
    data = b""
    end = time.time() + seconds
    sock.settimeout(0.1)
    while time.time() < end and not (until and until(data)):
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


def messages(stream):
    """(id, payload) of each whole message after the 68-byte handshake."""
    out, at = [], 68
    while at + 4 <= len(stream):
        (n,) = struct.unpack(">I", stream[at:at + 4])
        if at + 4 + n > len(stream):
            break
        if n:
            out.append((stream[at + 4], stream[at + 5:at + 4 + n]))
        at += 4 + n
    return out


def peer_wire(fixtures, out):
    """libtorrent seeds the fixtures; a scripted leecher asks it for blocks and metadata, and
    libtorrent's side of each exchange becomes a seed. Then libtorrent leeches from a scripted
    seeder: its requests become seeds for the engine's serving side."""
    torrents = {"seed.bin": 0, "swarm": 1, "fetched.bin": 2}
    port = free_port(start=61200)
    session = lt_session(port)
    for name in torrents:
        lt_add(session, os.path.join(fixtures, name + ".torrent"), fixtures, seed=True)
    time.sleep(1)
    # Blocks each scripted leecher asks for: (piece, offset, length).
    wanted = {"seed.bin": [(0, 0, 256), (3, 0, 232)], "swarm": [(1, 0, 256), (3, 0, 232)],
              "fetched.bin": [(0, 0, 256), (2, 0, 88)]}
    for name, flag in torrents.items():
        h = info_hash(os.path.join(fixtures, name + ".torrent"))
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(our_handshake(h))
        stream = read_for(c, 5, lambda d: len(d) >= 68 and messages(d))
        ext = b"d1:md11:ut_metadatai2e6:ut_pexi1ee1:pi61300e4:reqqi250ee"
        c.sendall(message(20, b"\0" + ext))
        stream += read_for(c, 1)
        if name == "fetched.bin":
            # ut_metadata's id is libtorrent's, from its extended handshake.
            theirs = [p for i, p in messages(stream) if i == 20 and p[:1] == b"\0"][0]
            m = bdecode(theirs, 1)[0][b"m"]
            request = b"d8:msg_typei0e5:piecei0ee"
            c.sendall(message(20, bytes([m[b"ut_metadata"]]) + request))
            stream += read_for(c, 2)
        c.sendall(message(2))
        stream += read_for(c, 5, lambda d: any(i == 1 for i, _ in messages(d)))
        for piece, offset, length in wanted[name]:
            c.sendall(message(6, struct.pack(">III", piece, offset, length)))
        stream += read_for(c, 3)
        c.close()
        ids = [i for i, _ in messages(stream)]
        print(f"{name}: libtorrent sent messages {ids}")
        write(out, f"libtorrent-seeds-{name}", bytes([flag]) + stream[68:])
        write(out, f"libtorrent-seeds-{name}-no-handshake", bytes([flag | 4]) + stream)
        if name == "swarm":
            write(out, "libtorrent-seeds-swarm-outgoing", bytes([flag | 8]) + stream[68:])
            write(out, "libtorrent-seeds-swarm-by-7", bytes([flag | 5 << 5]) + stream[68:])

    # Peer exchange: libtorrent tells each peer about the others once a minute; two scripted
    # peers of seed.bin stay connected that long, and the first one's stream is the seed.
    h = info_hash(os.path.join(fixtures, "seed.bin.torrent"))
    clients = []
    for k in range(2):
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(our_handshake(h, b"-KV0001-pexpeer%05d" % k))
        ext = b"d1:md11:ut_metadatai2e6:ut_pexi1ee1:pi%de4:reqqi250ee" % (61310 + k)
        c.sendall(message(20, b"\0" + ext))
        clients.append(c)
    streams = [b"", b""]
    for _ in range(70):
        for k, c in enumerate(clients):
            streams[k] += read_for(c, 0.5)
            c.sendall(b"\0\0\0\0")
        if any(i == 20 and p[:1] == b"\1" for i, p in messages(streams[0])):
            break
    for c in clients:
        c.close()
    print(f"seed.bin pex: libtorrent sent messages {[i for i, _ in messages(streams[0])]}")
    write(out, "libtorrent-seeds-seed.bin-pex", bytes([0]) + streams[0][68:])
    del session

    # libtorrent leeching seed.bin from a scripted seeder that has every piece.
    torrent = os.path.join(fixtures, "seed.bin.torrent")
    h = info_hash(torrent)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    seeder_port = free_port(start=61300)
    listener.bind(("127.0.0.1", seeder_port))
    listener.listen(1)
    with tempfile.TemporaryDirectory() as empty:
        session = lt_session(free_port(start=61400))
        handle = lt_add(session, torrent, empty, seed=False)
        handle.connect_peer(("127.0.0.1", seeder_port))
        listener.settimeout(10)
        c, _ = listener.accept()
        stream = read_for(c, 5, lambda d: len(d) >= 68)
        c.sendall(our_handshake(h, b"-KV0001-scriptedseed"))
        ext = b"d1:md11:ut_metadatai2e6:ut_pexi1ee13:metadata_sizei" + str(
            len(bdecode(open(torrent, "rb").read())[0][b"info"])).encode() + b"ee"
        c.sendall(message(20, b"\0" + ext) + message(5, b"\xf0") + message(1))
        stream += read_for(c, 4)
        c.close()
        del session
    listener.close()
    print(f"seed.bin leecher: libtorrent sent messages {[i for i, _ in messages(stream)]}")
    write(out, "libtorrent-leeches-seed.bin", bytes([0]) + stream[68:])
    write(out, "libtorrent-leeches-seed.bin-no-handshake", bytes([4]) + stream)
    write(out, "libtorrent-leeches-seed.bin-full-sockets", bytes([1 << 5]) + stream[68:])


class opentracker:
    """Debian's opentracker on 127.0.0.1 (TCP and UDP on one port), in whitelist mode with
    the given info hashes; stopped by its process id."""

    def __init__(self, hashes):
        self.dir = tempfile.mkdtemp(prefix="record-seeds-")
        whitelist = os.path.join(self.dir, "whitelist")
        with open(whitelist, "w") as f:
            f.write("".join(h.hex() + "\n" for h in hashes))
        os.chmod(self.dir, 0o755)
        self.port = free_port(start=61500)
        self.process = subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port),
             "-w", "whitelist", "-d", self.dir, "-u", "nobody"],
            # The whitelist is read after the chroot too: a path relative to the directory.
            cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def close(self):
        self.process.terminate()
        self.process.wait()
        subprocess.run(["rm", "-rf", self.dir])


def udp_exchange(port, datagram):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(datagram, ("127.0.0.1", port))
    answer = s.recv(65536)
    s.close()
    return answer


def udp_connect(port, tid):
    return udp_exchange(port, struct.pack(">QII", 0x41727101980, 0, 0) + tid)


def udp_announce(port, connection_id, tid, h, peer_id, peer_port, event=0):
    return udp_exchange(port, connection_id + struct.pack(">I", 1) + tid + h + peer_id
                        + struct.pack(">QQQIIIiH", 0, 1, 0, event, 0, 0, -1, peer_port))


def framed(*datagrams):
    return b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def udp_tracker(fixtures, out):
    """opentracker's answers over UDP to exchanges with the engine's transaction ids (the
    index of the torrent, least significant byte first)."""
    h0 = info_hash(os.path.join(fixtures, "udp0.torrent"))
    h1 = info_hash(os.path.join(fixtures, "udp1.torrent"))
    t = opentracker([h0, h1])
    try:
        tid0, tid1 = struct.pack("<I", 0), struct.pack("<I", 1)
        # Other peers first, so that the announce answers list some.
        for k in range(4):
            c = udp_connect(t.port, b"seed")
            udp_announce(t.port, c[8:16], b"seed", h0, b"-XX0000-otherpeer%03d" % k, 62000 + k)
        connect0 = udp_connect(t.port, tid0)
        announce0 = udp_announce(t.port, connect0[8:16], tid0, h0, b"-QM0001-fuzzfuzzfuzz", 6881)
        connect1 = udp_connect(t.port, tid1)
        announce1 = udp_announce(t.port, connect1[8:16], tid1, h1, b"-QM0001-fuzzfuzzfuzz", 6881)
        refused = udp_announce(t.port, connect0[8:16], tid0, hashlib.sha1(b"unknown").digest(),
                               b"-QM0001-fuzzfuzzfuzz", 6881)
        scrape = udp_exchange(t.port, connect0[8:16] + struct.pack(">I", 2) + tid0 + h0)
        # A connection id opentracker never gave: its error answer (action 3).
        mismatch = udp_announce(t.port, b"\1" * 8, tid0, h0, b"-QM0001-fuzzfuzzfuzz", 6881)
        write(out, "opentracker-connect-announce", framed(connect0, announce0))
        write(out, "opentracker-two-torrents", framed(connect0, connect1, announce1, announce0))
        write(out, "opentracker-announce-only", framed(announce0))
        write(out, "opentracker-refused", framed(connect0, refused))
        write(out, "opentracker-error", framed(connect0, mismatch))
        write(out, "opentracker-scrape", framed(connect0, scrape, announce0))
    finally:
        t.close()


def http_get(port, target):
    c = socket.create_connection(("127.0.0.1", port), timeout=2)
    c.sendall(f"GET {target} HTTP/1.0\r\nUser-Agent: Kelvara\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    c.close()
    return data


def quoted(b):
    return "".join("%%%02x" % x for x in b)


def http_tracker(fixtures, out):
    """opentracker's HTTP answers, and a body sent until the close (Python's http.server)."""
    h = info_hash(os.path.join(fixtures, "announced.torrent"))
    t = opentracker([h])
    try:
        for k in range(5):
            http_get(t.port, f"/announce?info_hash={quoted(h)}&peer_id=-XX0000-otherpeer%3{k}00"
                             f"&port={62000 + k}&uploaded=0&downloaded=0&left=1&compact=1")
        ours = (f"/announce?info_hash={quoted(h)}&peer_id=-QM0001-fuzzfuzzfuzz&port=6881"
                "&uploaded=0&downloaded=0&left=1&compact=1")
        write(out, "opentracker-announce", http_get(t.port, ours))
        write(out, "opentracker-refused", http_get(t.port, ours.replace(
            quoted(h), quoted(hashlib.sha1(b"unknown").digest()))))
        write(out, "opentracker-scrape", http_get(t.port, f"/scrape?info_hash={quoted(h)}"))
        write(out, "opentracker-no-compact", http_get(t.port, ours.replace("compact=1", "compact=0")))
        write(out, "opentracker-stats", http_get(t.port, "/stats?mode=everything"))
    finally:
        t.close()

    # Python's own HTTP/1.0 server: the body runs until the connection closes.
    import http.server
    body = b"d8:intervali900e5:peers12:\x7f\x00\x00\x0b\x1a\xe1\x7f\x00\x00\x0c\x1a\xe2e"

    class handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", free_port(start=61600)), handler)
    thread = threading.Thread(target=server.handle_request)
    thread.start()
    write(out, "python-until-close", http_get(server.server_port, ours))
    thread.join()
    server.server_close()


def metainfo(fixtures, out):
    """.torrent files made by mktorrent, transmission-create and libtorrent, and magnet links
    written by libtorrent and transmission-show. FIXTURES is unused (the target has none)."""
    import libtorrent as lt
    with tempfile.TemporaryDirectory() as work:
        one = os.path.join(work, "clip.mp4")
        with open(one, "wb") as f:
            f.write(bytes((i * 7 + 3) % 251 for i in range(40000)))
        album = os.path.join(work, "album")
        os.makedirs(os.path.join(album, "disc 1"))
        for name, size in (("disc 1/01 intro.flac", 20000), ("disc 1/02.flac", 50000),
                           ("cover.jpg", 3000), ("empty.txt", 0)):
            with open(os.path.join(album, name), "wb") as f:
                f.write(bytes((i * 13 + size) % 256 for i in range(size)))
        made = []

        def mk(name, *args):
            target = os.path.join(work, name)
            run(["mktorrent", "-d", "-o", target, *args])
            made.append((name, target))

        mk("mktorrent-single.torrent", "-l", "15", "-a", "http://127.0.0.1:6969/announce", one)
        mk("mktorrent-multi.torrent", "-l", "15", "-a", "udp://127.0.0.1:6969/announce",
           "-a", "http://tracker.invalid/announce,http://backup.invalid:8080/a?x=1", "-c",
           "a comment", "-w", "http://127.0.0.1/seed/", album)
        mk("mktorrent-private.torrent", "-l", "16", "-p", "-s", "SRC", "-a",
           "http://127.0.0.1:6969/announce", one)
        target = os.path.join(work, "transmission.torrent")
        run(["transmission-create", "-o", target, "-s", "32", "-t",
             "http://127.0.0.1:6969/announce", "-c", "made by transmission", album])
        made.append(("transmission-multi.torrent", target))

        for name, flags in (("libtorrent-v1.torrent", lt.create_torrent.v1_only),
                            ("libtorrent-hybrid.torrent", 0)):
            fs = lt.file_storage()
            lt.add_files(fs, album)
            t = lt.create_torrent(fs, 16384, flags=flags)
            t.add_tracker("http://127.0.0.1:6969/announce", 0)
            t.add_tracker("udp://127.0.0.1:6969", 1)
            lt.set_piece_hashes(t, work)
            target = os.path.join(work, name)
            with open(target, "wb") as f:
                f.write(lt.bencode(t.generate()))
            made.append((name, target))

        for name, target in made:
            write(out, name, open(target, "rb").read())
        ti = lt.torrent_info(os.path.join(work, "mktorrent-multi.torrent"))
        write(out, "libtorrent-magnet", lt.make_magnet_uri(ti).encode())
        shown = subprocess.run(["transmission-show", "--magnet",
                                os.path.join(work, "transmission.torrent")],
                               capture_output=True, text=True, timeout=30).stdout.strip()
        write(out, "transmission-magnet", shown.encode())
        single = info_hash(os.path.join(work, "mktorrent-single.torrent"))
        write(out, "info-hash-hex", single.hex().encode())
        # The base 32 form of the same hash, as some clients write their links.
        import base64
        write(out, "magnet-base32", b"magnet:?xt=urn:btih:" + base64.b32encode(single)
              + b"&dn=clip.mp4&tr=udp%3A%2F%2F127.0.0.1%3A6969")


def bencoded_values(root, out):
    """The bencoded values inside the other corpora: metainfo, tracker bodies, extension
    messages (ROOT is the corpus directory)."""
    n = 0
    for name in sorted(os.listdir(os.path.join(root, "metainfo"))):
        if name.endswith(".torrent") and name.startswith(("mktorrent-multi", "libtorrent-h")):
            write(out, "metainfo-" + name, open(os.path.join(root, "metainfo", name), "rb").read())
    for name in sorted(os.listdir(os.path.join(root, "http_tracker"))):
        data = open(os.path.join(root, "http_tracker", name), "rb").read()
        body = data.split(b"\r\n\r\n", 1)[-1]
        if body[:1] == b"d":
            write(out, "tracker-" + name, body)
    # One extended handshake of libtorrent seeding and one of it leeching, and every other
    # extension message (ut_metadata data, peer exchange).
    handshakes = set()
    for name in sorted(os.listdir(os.path.join(root, "peer_wire"))):
        if any(part in name for part in ("no-handshake", "-by-", "outgoing", "full-sockets")):
            continue
        stream = b"\0" * 68 + open(os.path.join(root, "peer_wire", name), "rb").read()[1:]
        for k, (i, payload) in enumerate(messages(stream)):
            if i != 20 or payload[1:2] != b"d":
                continue
            if payload[:1] == b"\0":
                kind = name.split("-")[1]
                if kind in handshakes:
                    continue
                handshakes.add(kind)
            # ut_metadata data messages carry the raw block after the dictionary.
            write(out, f"extension-{name}-{k}", payload[1:])

def krpc_record(selector, datagram):
    """One record of the dht_krpc target: selector byte, big-endian length, datagram."""
    return bytes([selector]) + struct.pack(">H", len(datagram)) + datagram


def bstr(b):
    return str(len(b)).encode() + b":" + b


def dht_krpc(fixtures, out):
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        raise SystemExit("dht_krpc: run this inside a network namespace of its own (unshare -n)")
    import libtorrent as lt
    # The fuzz target's lookup target and transaction ids (fuzz/dht_krpc_fuzz.cpp).
    target = b"\x10" + b"\x5a" * 18 + b"\x00"
    own = b"\x99" * 20
    me = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    me.bind(("127.0.0.1", free_port(socket.SOCK_DGRAM)))
    me.settimeout(0.2)
    port = free_port(start=62100)
    session = lt.session({
        "listen_interfaces": f"127.0.0.51:{port}", "outgoing_interfaces": "127.0.0.51",
        "enable_dht": True, "dht_bootstrap_nodes": f"127.0.0.1:{me.getsockname()[1]}",
        "dht_restrict_routing_ips": False, "dht_restrict_search_ips": False,
        "dht_enforce_node_id": False, "dht_prefer_verified_node_ids": False,
        "dht_ignore_dark_internet": False, "enable_lsd": False, "enable_upnp": False,
        "enable_natpmp": False, "enable_outgoing_utp": False, "enable_incoming_utp": False})
    params = lt.add_torrent_params()
    params.info_hashes = lt.info_hash_t(lt.sha1_hash(hashlib.sha1(b"dht seeds").digest()))
    params.save_path = tempfile.mkdtemp(prefix="kelvara-dht-seeds-")
    session.add_torrent(params).force_dht_announce()

    queries, answers, node = [], {}, None
    asked = {}  # transaction id -> what was asked

    def ask(tid, body, name):
        asked[tid] = name
        me.sendto(b"d1:ad2:id" + bstr(own) + body + b"e1:q" + name_of[name] + b"1:t" + bstr(tid)
                  + b"1:y1:qe", node)

    name_of = {"ping": b"4:ping", "find_node": b"9:find_node", "get_peers": b"9:get_peers",
               "announce": b"13:announce_peer", "bad_announce": b"13:announce_peer",
               "vote": b"4:vote", "get_peers_again": b"9:get_peers"}
    token = None
    deadline = time.time() + 15
    step = 0
    while time.time() < deadline:
        try:
            d, sender = me.recvfrom(65536)
        except socket.timeout:
            d = None
        if d and b"1:y1:q" in d:
            node = sender
            queries.append(d)
            tid = bdecode(d)[0][b"t"]
            r = b"2:id" + bstr(own)
            if b"9:get_peers" in d or b"9:find_node" in d:
                r += b"5:nodes0:5:token8:fuzztokn"
            me.sendto(b"d1:rd" + r + b"e1:t" + bstr(tid) + b"1:y1:re", sender)
        elif d:
            m = bdecode(d)[0]
            answers[asked.get(m.get(b"t"), "?")] = d
            if asked.get(m.get(b"t")) == "get_peers":
                token = m[b"r"][b"token"]
        if node is None:
            continue
        # Ours, one at a time once libtorrent has shown where its DHT socket is.
        if step == 0:
            ask(b"\0\0", b"9:info_hash" + bstr(target), "get_peers")
        elif step == 1 and token:
            ask(b"\0\2", b"12:implied_porti0e9:info_hash" + bstr(target) + b"4:porti6881e5:token"
                + bstr(token), "announce")
        elif step == 2:
            ask(b"\0\1", b"9:info_hash" + bstr(target), "get_peers_again")
        elif step == 3:
            ask(b"\0\3", b"", "ping")
        elif step == 4:
            ask(b"\0\2", b"6:target" + bstr(target), "find_node")
        elif step == 5:
            ask(b"\0\0", b"12:implied_porti0e9:info_hash" + bstr(target)
                + b"4:porti6881e5:token4:nope", "bad_announce")
        elif step == 6:
            ask(b"\0\3", b"", "vote")
        if step < 7 and (step != 1 or token):
            step += 1
            time.sleep(0.3)
        if step == 7 and len(queries) >= 4 and len(answers) >= 7:
            break
    del session
    me.close()
    # Who sends each answer: the node asked with that transaction id.
    sender = {"get_peers": 0, "get_peers_again": 1, "announce": 2, "ping": 3, "find_node": 2,
              "bad_announce": 0, "vote": 3}
    for name, d in sorted(answers.items()):
        if name in sender:
            write(out, f"libtorrent-answers-{name.replace('_', '-')}", krpc_record(sender[name], d))
    write(out, "libtorrent-queries", b"".join(krpc_record(4, q) for q in queries))
    # A whole exchange in order, from strangers and asked nodes, with seconds passing.
    session_seed = b"".join(krpc_record(sel, answers[n]) for n, sel in sender.items()
                            if n in answers)
    session_seed += b"".join(krpc_record(0x85 + i % 2, q) for i, q in enumerate(queries))
    write(out, "libtorrent-exchange", session_seed)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    target, fixtures, out = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    {"http_request": http_request, "peer_wire": peer_wire, "udp_tracker": udp_tracker,
     "http_tracker": http_tracker, "metainfo": metainfo, "bdecode": bencoded_values,
     "dht_krpc": dht_krpc}[target](fixtures, out)


if __name__ == "__main__":
    main()
