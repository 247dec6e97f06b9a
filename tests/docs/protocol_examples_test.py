#!/usr/bin/env python3
"""The hex examples of docs/protocol.md against the real programs.

    protocol_examples_test.py BUILD_DIR DOCUMENT      check every example
    protocol_examples_test.py BUILD_DIR --capture     print one exchange in hex

Each example is a ```text block of hex marked

    <!-- example NAME: SENDER to PORT, decoded by DECODER[, masked time] -->

and followed, somewhere after it, by a ```text block marked
`<!-- decoded NAME -->` with what DECODER prints for those bytes. Three
checks, each in the caller's network namespace (it binds the fixed ports):

1. Decoding: the bytes go to the decoder as it runs (tumblerix-pf-peer on
   60001, tumblerix-monitor on 60421; `ascii` is the bytes as characters),
   and it must print the decoded block line for line.
2. The lock's bytes: pdTumblerix is started behind recorders on 60001, 9001
   and 60421 and driven through the documented exchange (the inbound
   examples sent in the document's order, the key among them); every example
   whose SENDER is pdTumblerix must be among what arrived on its PORT.
   `masked time` compares the line with the seconds and nanoseconds of its
   time stamp left out, the only field that changes from run to run.
3. The tools' bytes: the peer sends the same messages by its commands and the
   panel the key, to recorders on 60000 and 9000; every example whose SENDER
   is tumblerix-pf-peer or tumblerix-panel must be what they sent.
"""

import re
import select
import subprocess
import sys
import time

from doc_blocks import Recorder, marked_blocks, program, send, start, stop

LOCK_PORTS = (60001, 9001, 60421)
ATTRIBUTES = re.compile(r"^(\S+) to (\d+), decoded by (\S+)(?:, masked (time))?$")
# What the peer is told for each message of its own that the document shows.
PEER_COMMANDS = ["up", "request", "unknown 7", "pull"]
TIME_STAMP = re.compile(rb"/-?\d+ -?\d+:")


class Example:
    def __init__(self, name, attributes, block, decoded):
        m = ATTRIBUTES.match(attributes)
        if not m:
            raise ValueError(f"example {name}: cannot read '{attributes}'")
        self.name = name
        self.sender, self.port, self.decoder, self.mask = m.group(1), int(m.group(2)), \
            m.group(3), m.group(4)
        digits = "".join(block.split())
        if not re.fullmatch(r"([0-9a-fA-F]{2})+", digits):
            raise ValueError(f"example {name}: the block is not hex pairs")
        self.data = bytes.fromhex(digits)
        self.decoded = decoded.strip("\n").split("\n")

    def masked(self, data):
        return TIME_STAMP.sub(b"/S N:", data) if self.mask == "time" else data


def hex_lines(data):
    return "\n".join(" ".join(f"{b:02x}" for b in data[i:i + 16])
                     for i in range(0, len(data), 16))


def read_examples(document):
    blocks = marked_blocks(document, "example")
    decoded = marked_blocks(document, "decoded")
    examples = []
    for name, (attributes, block) in blocks.items():
        if name not in decoded:
            raise ValueError(f"example {name} has no decoded block")
        examples.append(Example(name, attributes, block, decoded[name][1]))
    if set(decoded) - set(blocks):
        raise ValueError(f"decoded blocks without an example: {sorted(set(decoded) - set(blocks))}")
    return examples


def wait_for_line(stream, text, seconds):
    """Reads lines of `stream` until one holds `text`; it, or None when
    `seconds` pass first."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if not select.select([stream], [], [], left)[0]:
            break
        line = stream.readline().decode("utf-8", "replace")
        if not line:
            break
        if text in line:
            return line
    return None


def decoder_lines(build, decoder, port, examples):
    """What `decoder` prints for the examples' bytes, one list per example."""
    if decoder == "ascii":
        return [[e.data.decode("ascii")] for e in examples]
    # The peer reads no commands: it only serves (and prints) what arrives.
    quiet = ["--no-commands"] if decoder == "tumblerix-pf-peer" else []
    tool = start(program(build, decoder) + quiet + ["--wait", str(10 + len(examples))])
    banner = wait_for_line(tool.stderr, "listening on", 20)
    if banner is None:
        stop(tool)
        return [["(the decoder did not start listening)"] for _ in examples]
    for e in examples:
        send(e.data, port)
        time.sleep(0.1)
    wanted = sum(len(e.decoded) for e in examples)
    lines = []
    end = time.monotonic() + 10
    while len(lines) < wanted and (left := end - time.monotonic()) > 0:
        if not select.select([tool.stdout], [], [], left)[0]:
            break
        line = tool.stdout.readline().decode("utf-8", "replace")
        if not line:
            break
        if not line.startswith("-> "):  # the peer's own answers
            lines.append(line.rstrip("\n"))
    stop(tool)
    # Each example prints as many lines as its decoded block has.
    result = []
    for e in examples:
        result.append(lines[:len(e.decoded)])
        lines = lines[len(e.decoded):]
    return result


def check_decoding(build, examples, failures):
    by_decoder = {}
    for e in examples:
        by_decoder.setdefault(e.decoder, []).append(e)
    ports = {"tumblerix-pf-peer": 60001, "tumblerix-monitor": 60421, "ascii": None}
    for decoder, group in by_decoder.items():
        if decoder not in ports:
            failures.append(f"{group[0].name}: unknown decoder {decoder}")
            continue
        for e, got in zip(group, decoder_lines(build, decoder, ports[decoder], group)):
            if got != e.decoded:
                failures.append(f"{e.name}: {decoder} prints\n  {got}\nwhere the document has\n"
                                f"  {e.decoded}")


def lock_exchange(build, inbound):
    """pdTumblerix behind recorders, sent `inbound` (port, bytes) in order."""
    recorder = Recorder(LOCK_PORTS)
    lock = start(program(build, "pdTumblerix"))
    try:
        if not recorder.wait_for(60001, 2):
            raise RuntimeError("pdTumblerix sent no status down and up to 60001")
        for port, data in inbound:
            send(data, port)
            recorder.pump(0.3)
        recorder.pump(0.5)
    finally:
        stop(lock)
        recorder.close()
    return recorder.got


def check_lock(build, examples, failures):
    inbound = [(e.port, e.data) for e in examples if e.port in (60000, 9000)]
    got = lock_exchange(build, inbound)
    for e in examples:
        if e.sender != "pdTumblerix":
            continue
        arrived = [e.masked(d) for d in got.get(e.port, [])]
        if e.masked(e.data) not in arrived:
            failures.append(f"{e.name}: pdTumblerix no longer sends these bytes to {e.port}; it "
                            "sent\n" + "\n".join(hex_lines(d) for d in got.get(e.port, [])))


def tools_bytes(build):
    """What the peer sends for PEER_COMMANDS and the panel for the key 1."""
    recorder = Recorder((60000, 9000))
    try:
        sends = [a for c in PEER_COMMANDS for a in ("--send", c)]
        subprocess.run(program(build, "tumblerix-pf-peer") + sends, capture_output=True,
                       timeout=20)
        subprocess.run(program(build, "tumblerix-panel") + ["--keys", "1", "--wait", "0"],
                       capture_output=True, timeout=20)
        recorder.pump(0.3)
    finally:
        recorder.close()
    return recorder.got


def check_tools(build, examples, failures):
    got = tools_bytes(build)
    for e in examples:
        if e.sender in ("tumblerix-pf-peer", "tumblerix-panel") and e.data not in got[e.port]:
            failures.append(f"{e.name}: {e.sender} no longer sends these bytes to {e.port}; "
                            "it sent\n" + "\n".join(hex_lines(d) for d in got[e.port]))
        elif e.sender not in ("pdTumblerix", "tumblerix-pf-peer", "tumblerix-panel"):
            failures.append(f"{e.name}: unknown sender {e.sender}")


def capture(build):
    """One exchange as the document shows it, in hex: the tools' messages,
    then what the lock sent when given them."""
    tools = tools_bytes(build)
    for port, got in tools.items():
        for d in got:
            print(f"to {port}:\n{hex_lines(d)}\n")
    inbound = [(60000, d) for d in tools[60000]] + [(9000, d) for d in tools[9000]]
    for port, got in lock_exchange(build, inbound).items():
        for d in got:
            print(f"pdTumblerix to {port}: {d!r}\n{hex_lines(d)}\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build = sys.argv[1]
    if sys.argv[2] == "--capture":
        capture(build)
        return 0
    examples = read_examples(sys.argv[2])
    if not examples:
        print(f"FAIL: no examples in {sys.argv[2]}")
        return 1
    failures = []
    for check in (check_decoding, check_lock, check_tools):
        check(build, examples, failures)
    for f in failures:
        print("FAIL: " + f)
    print(f"{len(examples)} examples, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
