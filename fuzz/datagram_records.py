"""The datagram records of the fuzz targets that feed the ELI port, as
datagram_records.h reads them, and the writing of a seed corpus; shared by
the *_seeds.py scripts.

A record: fragment header byte 0, the channel id, the datagram length (two
bytes, least significant first), k, then k literal bytes that start the
content; the target fills the rest of the datagram with a pattern."""
import os
import struct
import sys

PAYLOAD = 65503  # the most message bytes one datagram carries


def record(byte0, chid, length, literal=b""):
    return bytes([byte0, chid]) + struct.pack("<H", length) + bytes([len(literal)]) + literal


def header(lp, ident, payload_size, domain=2, version=2, seq=0, mark=b"\x0a\xec"):
    """An ELI header, every field little-endian."""
    return mark + bytes([version, domain]) + struct.pack("<IIII", lp, ident, payload_size, seq)


def write_corpus(target, seeds):
    """Writes each seed as a file of its name, into the folder given on the
    command line or fuzz/corpus/<target>."""
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
