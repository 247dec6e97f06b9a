#!/usr/bin/env python3
"""The nftables example of docs/security.md, loaded and tried.

    firewall_example_test.py BUILD_DIR DOCUMENT

Takes the ruleset marked `<!-- ruleset NAME -->` out of the document, gives
its two `define` lines the numbers of three users that exist only here (the
lock's, the operator's, and any other), and in a network namespace of its own
(nothing outside it sees the rules) loads it, starts pdTumblerix as the
lock's user, and shows that:

- the operator's processes reach the lock: a key on 9000 is answered with its
  display text on 9001, a status request on 60000 with a status message on
  60001;
- another user's sends to 9000 and 60000 are refused by the kernel (EPERM) and
  never reach the lock: the operator's next key still shows the entry
  without the other's digit.

Skips (exit status 77, with the reason) where it cannot run: not root, no
private network namespace, no nft, or no nf_tables in the kernel.
"""

import ctypes
import errno
import os
import pickle
import re
import shutil
import socket
import subprocess
import sys
import tempfile

from doc_blocks import SKIP, marked_blocks, program, start, stop

LOCK_UID, OPERATOR_UID, OTHER_UID = 64001, 64002, 64003
CLONE_NEWNET = 0x40000000
STATUS_REQUEST = bytes.fromhex("30010000" "0aec0202" "00000000" "02000000" "00000000" "00000000")


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


RESERVED_PORTS = "/proc/sys/net/ipv4/ip_local_reserved_ports"


def private_namespace():
    """Moves this process into a network namespace of its own, loopback up,
    keeping the ports reserved where it was (cmake/isolated reserves the
    fixed ports, so that no socket bound to port 0 is handed one)."""
    with open(RESERVED_PORTS) as f:
        reserved = f.read().strip()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        skip(f"no private network namespace: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if reserved:
        with open(RESERVED_PORTS, "w") as f:
            f.write(reserved + "\n")


def ruleset(document):
    blocks = marked_blocks(document, "ruleset")
    if len(blocks) != 1:
        raise SystemExit(f"FAIL: {document} has {len(blocks)} rulesets, not one")
    (name, (_, text)), = blocks.items()
    for variable, uid in (("lock_user", LOCK_UID), ("operator", OPERATOR_UID)):
        text, n = re.subn(rf"^define {variable} = .*$", f"define {variable} = {uid}", text,
                          flags=re.M)
        if n != 1:
            raise SystemExit(f"FAIL: ruleset {name} has no line 'define {variable} = ...'")
    return text


def load(rules):
    """Loads the rules; skips where the kernel has no nf_tables."""
    probe = subprocess.run(["nft", "add", "table", "inet", "probe"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        skip("nf_tables is not available: " + probe.stderr.strip())
    subprocess.run(["nft", "delete", "table", "inet", "probe"], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".nft") as f:
        f.write(rules)
        f.flush()
        loaded = subprocess.run(["nft", "-f", f.name], capture_output=True, text=True)
    if loaded.returncode != 0:
        raise SystemExit("FAIL: the document's ruleset does not load:\n" + loaded.stderr)


def as_user(uid, work):
    """Runs `work()` in a child process of user `uid`; what it returns."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            result = work()
        except Exception as e:  # handed to the parent, which reports it
            result = e
        os.write(write, pickle.dumps(result))
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    result = pickle.loads(data)
    if isinstance(result, Exception):
        raise result
    return result


def exchange(send_port, data, answer_port):
    """Sends `data` to `send_port` and returns what arrives on `answer_port`
    within a second: the bytes, None for nothing, or the send's error name."""
    def work():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listen, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            listen.bind(("127.0.0.1", answer_port))
            listen.settimeout(1.0)
            try:
                out.sendto(data, ("127.0.0.1", send_port))
            except OSError as e:
                return errno.errorcode.get(e.errno, str(e.errno))
            try:
                return listen.recv(70000)
            except socket.timeout:
                return None
    return work


def check(failures, what, got, expected):
    print(f"{what}: {got!r}")
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, document = sys.argv[1], sys.argv[2]
    rules = ruleset(document)
    if os.geteuid() != 0:
        skip("needs root: it loads firewall rules and starts the lock as other users")
    if not shutil.which("nft"):
        skip("nft is not installed (Debian's nftables)")
    private_namespace()
    load(rules)

    def lock_user():
        os.setgroups([])
        os.setgid(LOCK_UID)
        os.setuid(LOCK_UID)

    lock = start(program(build, "pdTumblerix"), preexec_fn=lock_user)
    failures = []
    try:
        # The lock is up once it answers the operator's status request.
        answer = None
        for _ in range(20):
            answer = as_user(OPERATOR_UID, exchange(60000, STATUS_REQUEST, 60001))
            if isinstance(answer, bytes):
                break
        check(failures, "operator's status request, answer on 60001",
              isinstance(answer, bytes) and answer[:2] == b"\x31\x01", True)
        check(failures, "operator's key 1, display text", as_user(OPERATOR_UID,
              exchange(9000, b"1", 9001)), b"---1")
        check(failures, "other user's key 7", as_user(OTHER_UID, exchange(9000, b"7", 9001)),
              "EPERM")
        check(failures, "other user's status request",
              as_user(OTHER_UID, exchange(60000, STATUS_REQUEST, 60001)), "EPERM")
        check(failures, "operator's key 2 after them, display text",
              as_user(OPERATOR_UID, exchange(9000, b"2", 9001)), b"--12")
    finally:
        stop(lock)
    listing = subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True).stdout
    dropped = re.findall(r"counter packets (\d+)", listing)
    print("dropped by the rules (packets per counter):", ", ".join(dropped) or "no counters")
    for f in failures:
        print("FAIL: " + f)
    print(f"{5 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
