#!/usr/bin/env python3
"""Writes the seed corpus of dispatch_fuzz (datagram records: see
datagram_records.h): every platform message the dispatch knows, from the peer
PD, from PDs it has no channel to and from one naming the own PD, the other
domains, payloads too short for their field, and a request in three
fragments."""
import struct

from datagram_records import PAYLOAD, header, record, write_corpus


def message(lp, ident, payload=b"", domain=2):
    return header(lp, ident, len(payload), domain) + payload


def whole(msg, chid=0):
    return record(0x31, chid, len(msg) + 4, msg)


def status(lp, value):
    return message(lp, 1, struct.pack("<II", value, 0x0BB986B3))


SEEDS = {
    "peer_up": whole(status(0, 1)),
    "peer_up_down_up": whole(status(0, 1)) + whole(status(0, 0)) + whole(status(0, 1)),
    "peer_odd_status": whole(status(0, 2)) + whole(status(0, 1)),
    "own_pd_down": whole(status(1, 0)),
    "unknown_pd_up": whole(status(7, 1)),
    "request": whole(message(0, 2)),
    "request_unknown_pd": whole(message(5, 2)),
    "unknown_operation": whole(message(0, 3, struct.pack("<I", 12))),
    "pull_all": whole(message(0, 4, struct.pack("<I", 0xFFFFFFFF))),
    "pull_one": whole(message(0, 4, struct.pack("<I", 3))),
    "unhandled_id": whole(message(0, 9)),
    "service_domain": whole(message(0, 1, b"\x01\x00\x00\x00", domain=1)),
    "other_domain": whole(message(0, 1, b"\x01\x00\x00\x00", domain=3)),
    "status_too_short": whole(message(0, 1, b"\x01\x00")),
    "pull_too_short": whole(message(0, 4)),
    "any_version_and_sequence": whole(header(0, 1, 8, version=7, seq=99)
                                      + struct.pack("<II", 1, 0)),
    "request_in_three": record(0x01, 0, PAYLOAD + 4, header(0, 2, 2 * PAYLOAD + 100 - 20))
    + record(0x11, 0, PAYLOAD + 4) + record(0x21, 0, 100 + 4),
}

if __name__ == "__main__":
    write_corpus("dispatch_fuzz", SEEDS)
