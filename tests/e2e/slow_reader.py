"""A slow HTTP reader: keeps its socket's receive buffer small and reads at a bounded rate, so
that the server's socket stays full and the server must resume its answer where the socket
last stopped taking bytes. Writes the body to OUT and prints the status line.

    slow_reader.py URL RANGE OUT KBYTES_PER_S [STOP_AFTER]

RANGE is the value of a Range header, or "-" for none; with STOP_AFTER the reader closes the
connection after that many body bytes.
"""
import socket
import sys
import time
from urllib.parse import urlsplit


def main():
    url, rng, out, rate = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    stop_after = int(sys.argv[5]) if len(sys.argv) > 5 else None
    u = urlsplit(url)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.settimeout(20)
    s.connect((u.hostname, u.port or 80))
    head = f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\n"
    if rng != "-":
        head += f"Range: {rng}\r\n"
    s.sendall((head + "\r\n").encode())

    block = 4096
    pause = block / (rate * 1000)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(block)
        if not chunk:
            sys.exit("connection closed before the head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    print(head.split(b"\r\n")[0].decode())
    with open(out, "wb") as f:
        f.write(body)
        got = len(body)
        deadline = time.monotonic() + 20
        while stop_after is None or got < stop_after:
            if time.monotonic() > deadline:
                sys.exit("slower than 20 s")
            time.sleep(pause)
            chunk = s.recv(block)
            if not chunk:
                break
            f.write(chunk)
            got += len(chunk)
    s.close()


main()
