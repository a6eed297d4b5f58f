#!/usr/bin/env python3
# A TCP relay that holds each direction to a byte rate, standing for a
# network link slower than loopback: rate_relay.py TARGET_PORT MBYTES_PER_S
# prints the port it listens on, relays every connection to TARGET_PORT.
import socket
import sys
import threading
import time


def pump(src, dst, rate):
    start = time.monotonic()
    sent = 0
    try:
        while True:
            data = src.recv(1 << 20)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, port, rate):
    up = socket.create_connection(("127.0.0.1", port))
    for a, b in ((conn, up), (up, conn)):
        threading.Thread(target=pump, args=(a, b, rate), daemon=True).start()


def main():
    port = int(sys.argv[1])
    rate = float(sys.argv[2]) * 1e6
    lsn = socket.socket()
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(16)
    print(lsn.getsockname()[1], flush=True)
    while True:
        conn, _ = lsn.accept()
        serve(conn, port, rate)


main()
