#!/usr/bin/env python3
"""Captures for the dissector tests, made from a capture of the real lock or
written from scratch (classic pcap, Ethernet, IPv4, UDP):

  pcap_tool.py ports IN OUT OLD=NEW...   every UDP port OLD in IN becomes NEW
  pcap_tool.py two-hosts OUT             two hosts send a message of two
                                         datagrams each on the same platform
                                         and channel, interleaved
  pcap_tool.py datagrams OUT LIST         one UDP datagram a line of LIST,
                                         "SOURCE-PORT DESTINATION-PORT HEX",
                                         between two ports of 127.0.0.1
  pcap_tool.py json-fields JSON          the eli.* fields of each frame of
                                         tshark -T json output, one line a
                                         frame: number, then the names
"""
import json
import struct
import sys

ETHERNET = 14
MAGIC = 0xA1B2C3D4


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data, 0)
    if magic != MAGIC:
        sys.exit(f"{path}: not a little-endian classic pcap (convert with editcap -F pcap)")
    linktype, = struct.unpack_from("<I", data, 20)
    if linktype != 1:
        sys.exit(f"{path}: link type {linktype}, not Ethernet")
    header, at, packets = data[:24], 24, []
    while at + 16 <= len(data):
        sec, usec, caplen, length = struct.unpack_from("<IIII", data, at)
        packets.append(((sec, usec, length), bytearray(data[at + 16:at + 16 + caplen])))
        at += 16 + caplen
    return header, packets


def write_pcap(path, header, packets):
    with open(path, "wb") as f:
        f.write(header)
        for (sec, usec, length), frame in packets:
            f.write(struct.pack("<IIII", sec, usec, len(frame), length))
            f.write(frame)


def udp_offset(frame):
    """Offset of the UDP header in an Ethernet frame, or None."""
    if len(frame) < ETHERNET + 20 or frame[12:14] != b"\x08\x00":
        return None
    ihl = (frame[ETHERNET] & 0x0F) * 4
    if frame[ETHERNET + 9] != 17 or len(frame) < ETHERNET + ihl + 8:
        return None
    return ETHERNET + ihl


def rewrite_ports(source, target, mapping):
    header, packets = read_pcap(source)
    for _, frame in packets:
        at = udp_offset(frame)
        if at is None:
            continue
        for field in (at, at + 2):
            port, = struct.unpack_from(">H", frame, field)
            struct.pack_into(">H", frame, field, mapping.get(port, port))
        struct.pack_into(">H", frame, at + 6, 0)  # no checksum: the ports changed
    write_pcap(target, header, packets)


def ipv4_checksum(header):
    total = sum(struct.unpack(">10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(source, destination, source_port, destination_port, payload):
    ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(payload), 0, 0x4000, 64,
                               17, 0, bytes(source), bytes(destination)))
    struct.pack_into(">H", ip, 10, ipv4_checksum(ip))
    udp = struct.pack(">HHHH", source_port, destination_port, 8 + len(payload), 0)
    return bytearray(b"\x00" * 12 + b"\x08\x00" + ip + udp + payload)


def eli_message(lp, message_id, payload):
    return struct.pack("<BBBBIIII", 0x0A, 0xEC, 2, 2, lp, message_id, len(payload), 0) + payload


def two_hosts(target):
    # Platform 0, channel 1, from the same port of two hosts to the lock: A's
    # message of 65603 bytes and B's of 65703, their BEGINs first.
    slice_ = 65503
    lock, a, b = (10, 0, 0, 9), (10, 0, 0, 1), (10, 0, 0, 2)
    messages = {a: eli_message(0, 2, b"\xAA" * (slice_ + 100 - 20)),
                b: eli_message(0, 2, b"\xBB" * (slice_ + 200 - 20))}
    order = [(a, 0x00, 0), (b, 0x00, 0), (a, 0x20, 1), (b, 0x20, 1)]
    header = struct.pack("<IHHiIII", MAGIC, 2, 4, 0, 0, 262144, 1)
    packets = []
    for n, (host, part, piece) in enumerate(order):
        message = messages[host]
        content = message[:slice_] if piece == 0 else message[slice_:]
        payload = bytes([part, 1]) + struct.pack("<H", piece) + content
        frame = udp_frame(host, lock, 40000, 60000, payload)
        packets.append(((1700000000, n, len(frame)), frame))
    write_pcap(target, header, packets)


def datagrams(target, listing):
    header = struct.pack("<IHHiIII", MAGIC, 2, 4, 0, 0, 262144, 1)
    local = (127, 0, 0, 1)
    packets = []
    with open(listing) as f:
        for n, line in enumerate(f):
            source, destination, payload = (line.split() + [""])[:3]
            frame = udp_frame(local, local, int(source), int(destination), bytes.fromhex(payload))
            packets.append(((1700000000, n, len(frame)), frame))
    write_pcap(target, header, packets)


def json_fields(path):
    with open(path) as f:
        frames = json.load(f)

    def names(value, into):
        if isinstance(value, dict):
            for key, inner in value.items():
                if key.startswith("eli."):
                    into.add(key)
                names(inner, into)
        elif isinstance(value, list):
            for inner in value:
                names(inner, into)

    for frame in frames:
        layers = frame["_source"]["layers"]
        found = set()
        names(layers, found)
        number = layers["frame"]["frame.number"]
        print(" ".join([number] + sorted(found)))


def main(argv):
    if len(argv) >= 4 and argv[1] == "ports":
        mapping = {}
        for item in argv[4:]:
            old, new = item.split("=")
            mapping[int(old)] = int(new)
        rewrite_ports(argv[2], argv[3], mapping)
    elif len(argv) == 3 and argv[1] == "two-hosts":
        two_hosts(argv[2])
    elif len(argv) == 4 and argv[1] == "datagrams":
        datagrams(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "json-fields":
        json_fields(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
