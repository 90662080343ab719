#!/usr/bin/env python3
"""Records real sock_diag replies as seeds for fuzz_netlink, one datagram per file.

Run as root in a network namespace of its own, so that only its own loopback sockets are seen:
    unshare -n python3 fuzz/record-netlink-seeds.py fuzz/corpus/netlink
"""
import os
import socket
import struct
import subprocess
import sys

NETLINK_SOCK_DIAG = 4
TCPDIAG_GETSOCK = 18
SOCK_DIAG_BY_FAMILY = 20
SOCK_DESTROY = 21
NLM_F_REQUEST = 0x1
NLM_F_ACK = 0x4
NLM_F_DUMP = 0x300
ALL_STATES = 0xFFFFFFFF
ALL_EXTENSIONS = 0xFF
NO_COOKIE = 0xFFFFFFFF


def sockid(family, local, remote):
    """inet_diag_sockid for two (address, port) pairs; addresses as text."""
    def address(text):
        packed = socket.inet_pton(family, text)
        return packed + bytes(16 - len(packed))
    return (struct.pack("!HH", local[1], remote[1]) + address(local[0]) + address(remote[0]) +
            struct.pack("=III", 0, NO_COOKIE, NO_COOKIE))


def header(length, kind, flags, sequence):
    return struct.pack("=IHHII", 16 + length, kind, flags, sequence, 0)


def single_walk(sequence, extensions=0):
    body = struct.pack("=BBBB", socket.AF_INET, 0, 0, extensions) + bytes(48) + \
        struct.pack("=II", ALL_STATES, 0)
    return header(len(body), TCPDIAG_GETSOCK, NLM_F_REQUEST | NLM_F_DUMP, sequence) + body


def by_family(kind, flags, sequence, family, states=ALL_STATES, sock=bytes(48)):
    body = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, states) + sock
    return header(len(body), kind, NLM_F_REQUEST | flags, sequence) + body


def ends_answer(datagram):
    """True when the datagram holds NLMSG_ERROR or NLMSG_DONE."""
    offset = 0
    while offset + 16 <= len(datagram):
        length, kind = struct.unpack_from("=IH", datagram, offset)
        if kind in (2, 3):
            return True
        if length < 16:
            return False
        offset += (length + 3) & ~3
    return False


def record(folder, name, request):
    """Sends one request and writes every datagram of the answer up to its end."""
    diag = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG)
    diag.settimeout(1.0)
    diag.sendto(request, (0, 0))
    count = 0
    while True:
        try:
            datagram = diag.recv(65536)
        except socket.timeout:
            break
        count += 1
        with open(os.path.join(folder, f"{name}-{count}"), "wb") as out:
            out.write(datagram)
        if ends_answer(datagram):
            break
        if not request[6] & (NLM_F_DUMP >> 8):
            break
    diag.close()


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    keep = []
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 139))
    listener.listen()
    client = socket.create_connection(("127.0.0.1", 139))
    served, _ = listener.accept()
    keep += [listener, client, served]

    dual = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    dual.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    dual.bind(("::", 8080))
    dual.listen()
    mapped_client = socket.create_connection(("127.0.0.1", 8080))
    mapped, _ = dual.accept()
    keep += [dual, mapped_client, mapped]

    v6only = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    v6only.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6only.bind(("::1", 8081))
    v6only.listen()
    v6_client = socket.create_connection(("::1", 8081))
    v6_served, _ = v6only.accept()
    keep += [v6only, v6_client, v6_served]

    # A connection closed by this side first stays in TIME_WAIT.
    closing = socket.create_connection(("127.0.0.1", 139))
    other, _ = listener.accept()
    closing.close()
    other.close()

    record(folder, "single-walk", single_walk(1))
    record(folder, "single-walk-extensions", single_walk(2, ALL_EXTENSIONS))
    record(folder, "ipv6-dump", by_family(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, 3, socket.AF_INET6))
    local, remote = client.getsockname(), client.getpeername()
    record(folder, "one-socket",
           by_family(SOCK_DIAG_BY_FAMILY, 0, 4, socket.AF_INET, sock=sockid(socket.AF_INET, local,
                                                                           remote)))
    record(folder, "destroy-gone",
           by_family(SOCK_DESTROY, NLM_F_ACK, 5, socket.AF_INET,
                     sock=sockid(socket.AF_INET, ("127.0.0.1", 1), ("127.0.0.1", 2))))
    record(folder, "destroy-ack",
           by_family(SOCK_DESTROY, NLM_F_ACK, 6, socket.AF_INET, sock=sockid(socket.AF_INET, local,
                                                                           remote)))
    v6_local, v6_remote = v6_client.getsockname()[:2], v6_client.getpeername()[:2]
    record(folder, "ipv6-one-socket",
           by_family(SOCK_DIAG_BY_FAMILY, 0, 7, socket.AF_INET6,
                     sock=sockid(socket.AF_INET6, v6_local, v6_remote)))
    for sock in keep:
        sock.close()


if __name__ == "__main__":
    main()
