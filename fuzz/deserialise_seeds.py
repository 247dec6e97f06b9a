#!/usr/bin/env python3
"""Writes the seed corpus of deserialise_fuzz (record format: see the
target's top comment): one value of every type, texts at and past their 256
characters, the floating-point bit patterns that a conversion would change,
and a payload of several values in a row."""
import struct

from datagram_records import write_corpus

# Selector of each type, in the target's order.
TYPES = ["boolean8", "int8", "char8", "byte", "int16", "int32", "int64", "uint8", "uint16",
         "uint32", "uint64", "float32", "double64", "return_status", "error_id", "error_type",
         "asset_id", "asset_type", "recovery_action_type", "seek_whence_type", "hr_time",
         "global_time", "duration", "log", "pinfo_filename", "Tumblerix__State"]
WIDTH = {"boolean8": 1, "int8": 1, "char8": 1, "byte": 1, "int16": 2, "int32": 4, "int64": 8,
         "uint8": 1, "uint16": 2, "uint64": 8, "double64": 8, "float32": 4, "hr_time": 8,
         "global_time": 8, "duration": 8, "Tumblerix__State": 1}


def rec(name, value):
    return bytes([TYPES.index(name)]) + value


def text(name, chars, announced=None):
    n = len(chars) if announced is None else announced
    return rec(name, struct.pack("<I", n) + chars)


SEEDS = {name: rec(name, bytes(range(1, 1 + WIDTH.get(name, 4)))) for name in TYPES
         if name not in ("log", "pinfo_filename")}
SEEDS.update({
    "log_abc": text("log", b"abc"),
    "log_empty": text("log", b""),
    "log_256": text("log", b"x" * 256),
    "log_300": text("log", b"y" * 300),
    "pinfo_257": text("pinfo_filename", b"z" * 257),
    "float_snan": rec("float32", struct.pack("<I", 0x7FA00001)),
    "double_snan": rec("double64", struct.pack("<Q", 0x7FF4000000000001)),
    "float_default": rec("float32", struct.pack("<I", 0xFF7FFFFF)),
    "payload": rec("int32", struct.pack("<i", 0x01020304)) + rec("int16", b"\xfe\xff")
    + rec("hr_time", struct.pack("<II", 1, 2)) + text("log", b"abc")
    + rec("double64", struct.pack("<d", 1.0)) + rec("Tumblerix__State", b"\x81"),
})

if __name__ == "__main__":
    write_corpus("deserialise_fuzz", SEEDS)
