#!/usr/bin/env python3
"""Helpers for the install tests: loopback connections, file-open watching, picture sizes.

probe.py free-port               print a TCP port no socket uses, outside the ephemeral range
probe.py hold PORT SECONDS       open a connection to PORT between two loopback addresses of
                                 its own; exit 0 once it is reset (or refused at its
                                 handshake), 1 when it is still up after SECONDS
probe.py watch OUT DIR...        write the name of every file opened in DIR... to OUT, one a
                                 line, after a first line "ready"; runs until killed
probe.py png-size FILE           print the picture's WIDTHxHEIGHT
"""

import ctypes
import os
import random
import select
import socket
import struct
import sys
import time


def free_port():
    # Ports below the ephemeral range: no outgoing connection of another program uses one as
    # its local port, so a block rule for it touches nothing but the test's own connection.
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        print(port)
        return 0
    print("no free port", file=sys.stderr)
    return 1


def loopback_address():
    # A loopback address of its own: a pending alert for another loopback connection (same
    # address) would hold this one back from any rule.
    while True:
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                    random.randint(1, 254))
        if address != "127.0.1.1":
            return address


def hold(port, seconds):
    server_address = loopback_address()
    client_address = loopback_address()
    while client_address == server_address:
        client_address = loopback_address()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((server_address, port))
    listener.listen(1)
    try:
        client = socket.create_connection((server_address, port),
                                          source_address=(client_address, 0))
    except ConnectionRefusedError:
        # The firewall's block table refused it before its handshake.
        return 0
    server, _ = listener.accept()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readable, _, _ = select.select([client, server], [], [], 0.1)
        for s in readable:
            try:
                if s.recv(1) == b"":
                    return 0
            except OSError:
                return 0
    return 1


def watch(out, dirs):
    libc = ctypes.CDLL(None, use_errno=True)
    in_open = 0x20
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        print("inotify_init1 failed", file=sys.stderr)
        return 1
    watched = {}
    for d in dirs:
        wd = libc.inotify_add_watch(fd, os.fsencode(d), in_open)
        if wd < 0:
            print(f"cannot watch {d}", file=sys.stderr)
            return 1
        watched[wd] = d
    with open(out, "w", buffering=1) as log:
        log.write("ready\n")
        while True:
            data = os.read(fd, 65536)
            offset = 0
            while offset < len(data):
                wd, _mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16 : offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                if name:
                    log.write(os.path.join(watched[wd], os.fsdecode(name)) + "\n")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        print(f"{path} is not a PNG picture", file=sys.stderr)
        return 1
    width, height = struct.unpack(">II", head[16:24])
    print(f"{width}x{height}")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "free-port":
        return free_port()
    if len(argv) == 4 and argv[1] == "hold":
        return hold(int(argv[2]), float(argv[3]))
    if len(argv) >= 4 and argv[1] == "watch":
        return watch(argv[2], argv[3:])
    if len(argv) == 3 and argv[1] == "png-size":
        return png_size(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
