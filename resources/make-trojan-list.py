#!/usr/bin/env python3
"""Writes resources/trojan.dat, the shipped list of ports known to be used by trojans.

Edit the table below, then run by hand and commit both files:

    python3 resources/make-trojan-list.py

Each line of trojan.dat is the port in plain decimal, the character with code 1, the names for
that port joined by ", ", the character with code 1, then CR LF. The program takes the first
line whose port matches and fails on any line without its separators, so the file has one line
per port, sorted, with no header, comment or blank lines.

At the Low security level every connection whose local port is listed raises an alert, so the
table leaves out the ports of services an ordinary desktop runs (checked against SERVICE_PORTS
below) and, apart from the two Back Orifice 2000 ports, the ports of the kernel's ephemeral
range 32768-60999, which outgoing connections use as their local ports.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# (port, names), as published in the public trojan and backdoor port lists.
TROJANS = [
    (31, ["Master's Paradise", "Hackers Paradise", "Agent 31"]),
    (41, ["DeepThroat", "Foreplay"]),
    (58, ["DMSetup"]),
    (121, ["JammerKillah"]),
    (456, ["Hackers Paradise"]),
    (555, ["ini-Killer", "Phase Zero", "Stealth Spy"]),
    (666, ["Attack FTP", "Satanz Backdoor"]),
    (1001, ["Silencer", "WebEx"]),
    (1011, ["Doly Trojan"]),
    (1015, ["Doly Trojan"]),
    (1033, ["Netspy"]),
    (1042, ["BLA trojan"]),
    (1045, ["Rasmin"]),
    (1050, ["MiniCommand"]),
    (1170, ["Psyber Stream Server", "Voice"]),
    (1243, ["SubSeven", "BackDoor-G", "Tiles"]),
    (1245, ["VooDoo Doll"]),
    (1492, ["FTP99CMP"]),
    (1509, ["Psyber Streaming Server"]),
    (1600, ["Shivka-Burka"]),
    (1807, ["SpySender"]),
    (1981, ["Shockrave"]),
    (1999, ["BackDoor", "TransScout", "SubSeven"]),
    (2023, ["Ripper", "Hack City"]),
    (2115, ["Bugs"]),
    (2140, ["Deep Throat", "The Invasor"]),
    (2155, ["Illusion Mailer"]),
    (2565, ["Striker"]),
    (2583, ["WinCrash"]),
    (2600, ["Digital RootBeer"]),
    (3024, ["WinCrash"]),
    (3150, ["Deep Throat", "The Invasor"]),
    (3700, ["Portal of Doom"]),
    (4092, ["WinCrash"]),
    (5400, ["Blade Runner", "Back Construction"]),
    (5401, ["Blade Runner", "Back Construction"]),
    (5402, ["Blade Runner", "Back Construction"]),
    (5742, ["WinCrash"]),
    (6400, ["The Thing"]),
    (6670, ["DeepThroat"]),
    (6711, ["SubSeven", "BackDoor-G"]),
    (6776, ["SubSeven", "BackDoor-G", "2000 Cracks"]),
    (7000, ["Remote Grab", "Kazimas", "SubSeven"]),
    (7300, ["NetMonitor"]),
    (7789, ["Back Door Setup", "ICKiller"]),
    (9400, ["InCommand"]),
    (9872, ["Portal of Doom"]),
    (9873, ["Portal of Doom"]),
    (9874, ["Portal of Doom"]),
    (9875, ["Portal of Doom"]),
    (9876, ["Cyber Attacker", "RUX"]),
    (10067, ["Portal of Doom"]),
    (10101, ["BrainSpy"]),
    (10167, ["Portal of Doom"]),
    (10520, ["Acid Shivers"]),
    (10607, ["Coma"]),
    (11000, ["Senna Spy"]),
    (12223, ["Hack'99 KeyLogger"]),
    (12345, ["NetBus", "GabanBus", "Pie Bill Gates", "X-bill"]),
    (12346, ["NetBus", "GabanBus", "X-bill"]),
    (12361, ["Whack-a-mole"]),
    (12362, ["Whack-a-mole"]),
    (13000, ["Senna Spy"]),
    (16969, ["Priority"]),
    (17300, ["Kuang2 The Virus"]),
    (20000, ["Millennium"]),
    (20001, ["Millennium"]),
    (20034, ["NetBus 2 Pro", "NetRex", "Whack Job"]),
    (21544, ["GirlFriend", "Kid Terror", "Schwindler"]),
    (22222, ["Prosiak"]),
    (23456, ["Evil FTP", "Ugly FTP", "Whack Job"]),
    (23476, ["Donald Dick"]),
    (23477, ["Donald Dick"]),
    (26274, ["Delta Source"]),
    (27374, ["SubSeven", "Bad Blood", "Ramen"]),
    (29891, ["The Unexplained"]),
    (30029, ["AOL Trojan"]),
    (30100, ["NetSphere"]),
    (30101, ["NetSphere"]),
    (30102, ["NetSphere"]),
    (30999, ["Kuang2"]),
    (31336, ["Bo Whack"]),
    (31337, ["Back Orifice", "Baron Night", "BO client", "BO2", "Bo Facil"]),
    (31338, ["Back Orifice", "DeepBO", "NetSpy DK"]),
    (31339, ["NetSpy DK"]),
    (31666, ["BOWhack"]),
    (31785, ["Hack'a'Tack"]),
    (31787, ["Hack'a'Tack"]),
    (31788, ["Hack'a'Tack"]),
    (31789, ["Hack'a'Tack"]),
    (31790, ["Hack'a'Tack"]),
    (31791, ["Hack'a'Tack"]),
    (31792, ["Hack'a'Tack"]),
    (54320, ["Back Orifice 2000"]),
    (54321, ["School Bus", "Back Orifice 2000"]),
    (61466, ["Telecommando"]),
    (65000, ["Devil", "Stacheldraht"]),
]

# Ports an ordinary desktop uses for its own services and clients; none may be listed.
SERVICE_PORTS = {
    20, 21, 22, 23, 25, 53, 67, 68, 69, 79, 80, 110, 111, 119, 123, 135, 137, 138, 139, 143,
    161, 162, 389, 443, 445, 465, 514, 515, 548, 554, 587, 631, 636, 853, 873, 989, 990, 993,
    995, 1080, 1194, 1234, 1433, 1521, 1701, 1723, 1883, 1900, 2049, 2375, 2376, 3000, 3128,
    3306, 3389, 3478, 3689, 4444, 4500, 5000, 5001, 5050, 5060, 5061, 5190, 5222, 5228, 5353,
    5355, 5432, 5555, 5900, 6000, 6379, 6566, 6600, 6667, 6697, 6881, 6969, 7070, 8000, 8008,
    8080, 8443, 8888, 9000, 9001, 9050, 9090, 9100, 9150, 9418, 10000, 11211, 17500, 22000,
    25565, 27017, 30303,
}
EPHEMERAL = range(32768, 61000)
EPHEMERAL_ALLOWED = {54320, 54321}


def lines():
    ports = [port for port, _ in TROJANS]
    if len(set(ports)) != len(ports):
        raise SystemExit("a port is listed twice")
    for port, names in sorted(TROJANS):
        if not 1 <= port <= 65535:
            raise SystemExit("port out of range: %d" % port)
        if port in SERVICE_PORTS:
            raise SystemExit("port %d belongs to an ordinary service" % port)
        if port in EPHEMERAL and port not in EPHEMERAL_ALLOWED:
            raise SystemExit("port %d lies in the ephemeral range" % port)
        if not names or len(set(names)) != len(names):
            raise SystemExit("port %d: empty or repeated names" % port)
        for name in names:
            if not name or not name.isascii() or any(c in name for c in "\x01\r\n,"):
                raise SystemExit("port %d: bad name %r" % (port, name))
        yield "%d\x01%s\x01\r\n" % (port, ", ".join(names))


def main():
    data = "".join(lines()).encode("ascii")
    with open(os.path.join(HERE, "trojan.dat"), "wb") as f:
        f.write(data)
    print("trojan.dat: %d ports" % len(TROJANS))


if __name__ == "__main__":
    main()
