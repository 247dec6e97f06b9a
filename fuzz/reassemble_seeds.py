#!/usr/bin/env python3
"""Writes the seed corpus of reassemble_fuzz (record format: see the target's
top comment): whole messages in one and in several fragments, and a few of
the malformed datagrams that reassembly must refuse."""
import base64

from datagram_records import PAYLOAD, header as eli_header, record, write_corpus


def header(payload_size, mark=b"\x0a\xec"):
    return eli_header(1, 1, payload_size, mark=mark)


def message(parts_total, byte0s):
    """A message of parts_total bytes cut as fragmentation cuts it."""
    out = b""
    left = parts_total
    first = True
    for b0 in byte0s:
        take = PAYLOAD if left > PAYLOAD else left
        lit = header(parts_total - 20) if first else b""
        out += record(b0, 0, take + 4, lit)
        left -= take
        first = False
    return out


SEEDS = {
    "begin_end_28": record(0x31, 0, 32, header(8) + b"\x01\x00\x00\x00\xb3\x86\xb9\x0b"),
    "begin_end_header_only": record(0x31, 0, 24, header(0)),
    "begin_end": message(70000, [0x01, 0x21]),
    "begin_middle_end": message(2 * PAYLOAD + 100, [0x01, 0x11, 0x21]),
    "largest": message(5 * PAYLOAD, [0x01, 0x11, 0x11, 0x11, 0x21]),
    "interleaved": message(70000, [0x01]) + record(0x31, 2, 32, header(8))
    + message(70000, [0x01, 0x21])[len(message(70000, [0x01])):],
    "no_mark": record(0x31, 0, 32, header(8, b"\xec\x0a")),
    "begin_huge": record(0x01, 0, PAYLOAD + 4, header(0xFFFFFFFF)),
    "begin_small": record(0x01, 0, PAYLOAD + 4, header(8)),
    "short": b"\x31\x00\x00",
    "second_begin": message(70000, [0x01]) + message(70000, [0x01, 0x21]),
    # Found by fuzzing (a fault of this target, since mended): a record asking
    # for an empty datagram, then a long one.
    "regression_empty_datagram": base64.b64decode(
        "MQAAAADX19fX19fX19fX19fX19fX19fX19fX19fX19fX1wAAAA=="),
}

if __name__ == "__main__":
    write_corpus("reassemble_fuzz", SEEDS)
