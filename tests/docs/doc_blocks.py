"""What the documents' tests share: the marked blocks of a Markdown file, the
programs of the build, and loopback UDP sockets that record what arrives.

A block is marked by an HTML comment on the line just before its fence:

    <!-- example lock-status-down: pdTumblerix to 60001, decoded by tumblerix-pf-peer -->
    ```text
    30 01 00 00 ...
    ```

`marked_blocks(path, "example")` gives {"lock-status-down": (attributes,
block text)}, the attributes being the comment's text after the name.
"""

import os
import re
import select
import shlex
import socket
import subprocess
import time

SKIP = 77  # ctest's skip code (SKIP_RETURN_CODE)

_MARK = re.compile(r"<!--\s*(\S+)\s+([\w.-]+)\s*(?::\s*(.*?))?\s*-->\s*$")
_FENCE = re.compile(r"^```(\w*)\s*$")


def marked_blocks(path, kind):
    """Every fenced block of `path` marked `<!-- KIND NAME: ATTRIBUTES -->`,
    by NAME: (ATTRIBUTES, block text). A name given twice is an error."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = {}
    for i, line in enumerate(lines):
        m = _MARK.match(line.strip())
        if not m or m.group(1) != kind:
            continue
        if i + 1 >= len(lines) or not _FENCE.match(lines[i + 1]):
            raise ValueError(f"{path}:{i + 1}: {kind} {m.group(2)} is not followed by a fence")
        body = []
        for j in range(i + 2, len(lines)):
            if lines[j].startswith("```"):
                break
            body.append(lines[j])
        else:
            raise ValueError(f"{path}:{i + 2}: the block of {m.group(2)} never ends")
        if m.group(2) in found:
            raise ValueError(f"{path}:{i + 1}: {kind} {m.group(2)} is given twice")
        found[m.group(2)] = (m.group(3) or "", "\n".join(body))
    return found


def program(build, name):
    """The command line of a program of the build (behind the cross build's
    emulator, TEST_EMULATOR, where there is one)."""
    paths = {
        "pdTumblerix": "host/cpu/pdTumblerix/src-gen/pdTumblerix",
        "Tumblerix": "standalone/Tumblerix",
    }
    path = os.path.join(build, paths.get(name, os.path.join("tools", name)))
    return shlex.split(os.environ.get("TEST_EMULATOR", "")) + [path]


def udp_socket(port=0):
    """A UDP socket bound to 127.0.0.1:`port` (0: any free one)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    return s


class Recorder:
    """Sockets bound to the given ports, each keeping what arrives, in order."""

    def __init__(self, ports):
        self.sockets = {port: udp_socket(port) for port in ports}
        self.got = {port: [] for port in ports}

    def close(self):
        for s in self.sockets.values():
            s.close()

    def pump(self, seconds):
        """Receives for `seconds`."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            ready, _, _ = select.select(list(self.sockets.values()), [], [], left)
            for s in ready:
                self.got[s.getsockname()[1]].append(s.recv(70000))

    def wait_for(self, port, count, seconds=10.0):
        """Receives until `port` has `count` datagrams or `seconds` pass;
        whether it has them."""
        end = time.monotonic() + seconds
        while len(self.got[port]) < count and time.monotonic() < end:
            self.pump(min(0.05, end - time.monotonic()))
        return len(self.got[port]) >= count


def send(data, port):
    with udp_socket() as s:
        s.sendto(data, ("127.0.0.1", port))


def start(command, **kwargs):
    """Starts `command` with its output in pipes, unbuffered on this side, so
    that a line read is never held back from select."""
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, **kwargs)


def stop(process):
    if process.poll() is None:
        process.kill()
    return process.communicate(timeout=10)
