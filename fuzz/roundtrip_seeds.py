#!/usr/bin/env python3
"""Writes the seed corpus of roundtrip_fuzz (format: see the target's top
comment): messages at every size where the cut changes, alone and with
hostile datagrams between their fragments."""
import struct

from datagram_records import PAYLOAD, record, write_corpus

LARGEST = 5 * PAYLOAD


def seed(size, plid=1, chid=1, counter=0, hostile=b""):
    span = size - 20  # the target adds the 20-byte header back
    return struct.pack("<I", span)[:3] + bytes([plid, chid - 4 if chid >= 4 else chid]) \
        + struct.pack("<H", counter) + b"\x07" + hostile


HOSTILE = record(0x31, 0, 32, b"\x0a\xec\x02\x02" + struct.pack("<IIII", 0, 1, 8, 0)) \
    + record(0x01, 1, PAYLOAD + 4, b"\x0a\xec") + record(0x20, 2, 9) + b"\x31\x03"

SEEDS = {"size_%d" % n: seed(n) for n in
         (20, 28, PAYLOAD, PAYLOAD + 1, PAYLOAD + 19, PAYLOAD + 20, 2 * PAYLOAD, 2 * PAYLOAD + 1,
          LARGEST)}
SEEDS.update({
    "counter_wraps": seed(3 * PAYLOAD, counter=0xFFFF),
    "hostile_between": seed(4 * PAYLOAD + 7, plid=15, chid=200, hostile=HOSTILE),
})

if __name__ == "__main__":
    write_corpus("roundtrip_fuzz", SEEDS)
