#!/usr/bin/env python3
"""Writes the seed corpus of panel_fuzz (key datagrams: see the target's top
comment): a code locked and opened, three wrong codes, the reset key, the
lower- and upper-case keys, a key of two characters, an empty datagram and
keys the lock ignores."""
from datagram_records import write_corpus


def keys(text):
    return b"".join(bytes([1]) + bytes([c]) for c in text.encode())


SEEDS = {
    "lock_and_open": keys("1234l1234"),
    "three_wrong": keys("1234L") + keys("000011112222"),
    "reset": keys("12r34R"),
    "fifth_digit": keys("12345"),
    "lock_short": keys("12l"),
    "two_characters": bytes([2]) + b"12",
    "empty_and_ignored": bytes([0]) + keys("x?") + bytes([8]) + b"\xff" * 8,
}

if __name__ == "__main__":
    write_corpus("panel_fuzz", SEEDS)
