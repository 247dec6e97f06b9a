"""The panel's web view under attack: how long a new page and a key take
while an attacker holds a thousand slow or idle connections and two hundred
event streams, and how much memory the panel takes for what is sent (a
chunked body of 200 MiB, 150 MiB of headers, eight bodies at once). `make
bench` runs it after the key latency probe and prints one table; the web
view's end-to-end tests use its attacker against a real lock.

    cmake/isolated python3 bench/panel_web_attack.py build/bench [ROUNDS]

It plays the lock itself (it binds 127.0.0.1:9000 and notes when each key
arrives) and starts the panel without a lock: on loopback, attacked from
127.0.0.1 itself, the page's own address; then beyond loopback with a token
that the attacker does not have, attacked from addresses of 198.18.0.0/24
given to the namespace's loopback (fifty connections from each, under the
panel's share per client), or from 127.0.0.1 where they cannot be added.
ROUNDS (default 20) page loads and keys are timed in each.
"""
import http.client
import os
import re
import resource
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 8080
IDLE = 500  # connections that send nothing
SLOW = 500  # connections that send a header line every few seconds
STREAMS = 200
PER_SOURCE = 50  # connections from one remote attacker address (the panel takes 64)
STREAMS_PER_SOURCE = 25  # event streams from one (the panel takes 32)
REMOTE = "198.18.0.%d"  # the attacker's addresses beyond loopback
SPACING = 0.1  # between two keys timed: the panel's 40 ms pacing never holds one back
MIB = 1 << 20


def raise_descriptors(wanted):
    """Raises this process's soft limit of open descriptors towards
    `wanted` (at most the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def add_remote_addresses():
    """Gives this namespace's loopback 198.18.0.0/24, addresses beyond
    loopback for the attacker; False when it cannot (not in a network
    namespace of its own, or not allowed to)."""
    # A namespace made by cmake/isolated has loopback alone; a host's own
    # loopback is left as it is.
    with open("/proc/net/dev") as dev:
        interfaces = [line.split(":")[0].strip() for line in dev.readlines()[2:]]
    if interfaces != ["lo"]:
        return False
    if subprocess.run(["ip", "-4", "addr", "show", "dev", "lo"], capture_output=True,
                      text=True).stdout.find("198.18.0.1/") >= 0:
        return True
    return subprocess.run(["ip", "addr", "add", "198.18.0.1/24", "dev", "lo"],
                          capture_output=True).returncode == 0


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class PeakMemory:
    """The most resident memory of process `pid` while it is watched."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_mib(pid)
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_mib(self.pid))
            except OSError:
                return
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


class Attacker:
    """Connections held open against the panel at `host`:`port`, from
    127.0.0.1 or, `remote`, from addresses of 198.18.0.0/24 in turn."""

    def __init__(self, port=PORT, remote=False):
        self.port = port
        self.remote = remote
        self.host = REMOTE % 1 if remote else "127.0.0.1"
        self.idle = []
        self.slow = []
        self.streams = []
        self.sources_used = 0
        self.ticker = None
        self.ticking = False

    def _connect(self, n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.remote:
            s.bind((REMOTE % (1 + n % 250), 0))
        s.settimeout(5)
        s.connect((self.host, self.port))
        s.setblocking(False)
        return s

    def _open(self, count, first_bytes, per_source=PER_SOURCE):
        opened = []
        first = self.sources_used
        for i in range(count):
            s = self._connect(first + i // per_source)
            if first_bytes:
                s.send(first_bytes)
            opened.append(s)
        self.sources_used = first + (count + per_source - 1) // per_source
        return opened

    def hold(self, idle=IDLE, slow=SLOW, streams=STREAMS, query=""):
        """Opens the idle, slow and streaming connections; the slow ones
        send a header line every `every` seconds from a thread of their own."""
        head = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port).encode()
        self.idle += self._open(idle, b"")
        self.slow += self._open(slow, head)
        self.streams += self._open(streams, (
            "GET /events%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (query, self.port)).encode(),
            STREAMS_PER_SOURCE)
        self.ticking = True
        self.ticker = threading.Thread(target=self._tick, daemon=True)
        self.ticker.start()

    def _tick(self, every=3.0):
        n = 0
        while self.ticking:
            time.sleep(every)
            n += 1
            for s in list(self.slow):
                try:
                    s.send(b"X-Slow-%d: a\r\n" % n)
                except OSError:
                    pass

    @staticmethod
    def alive(socks):
        """How many of `socks` the panel has not closed; reads and drops
        what it sent."""
        count = 0
        for s in socks:
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    @staticmethod
    def answered(socks, status):
        """How many of `socks` were answered with HTTP `status`."""
        count = 0
        for s in socks:
            try:
                s.setblocking(True)
                s.settimeout(5)
                if s.recv(64).startswith(b"HTTP/1.1 %d" % status):
                    count += 1
            except OSError:
                pass
            finally:
                s.setblocking(False)
        return count

    def close(self):
        self.ticking = False
        if self.ticker is not None:
            self.ticker.join()
        for s in self.idle + self.slow + self.streams:
            s.close()
        self.idle, self.slow, self.streams = [], [], []


def flood(port, head, body_mib, chunked, remote):
    """Sends `head`, then `body_mib` MiB (as chunks when `chunked`, else as
    header lines) until the panel closes the connection; the MiB sent."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if remote:
        s.bind((REMOTE % 2, 0))
    s.settimeout(10)
    s.connect((REMOTE % 1 if remote else "127.0.0.1", port))
    sent = 0
    piece = b"a" * 65536
    try:
        s.sendall(head)
        while sent < body_mib * MIB:
            if chunked:
                s.sendall(b"10000\r\n" + piece + b"\r\n")
            else:
                s.sendall(b"X-Fill: " + piece[:1000] + b"\r\n")
            sent += 65536 if chunked else 1010
    except OSError:
        pass
    finally:
        s.close()
    return sent / MIB


def floods(port, token_header, pid, remote=False):
    """Each flood in turn, then eight bodies at once; the panel's peak
    resident memory in MiB over all of them, and the MiB each flood got
    sent before it was cut off."""
    post = ("POST /key HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Panel-Request: a\r\n%s"
            "Transfer-Encoding: chunked\r\n\r\n" % (port, token_header)).encode()
    get = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s" % (port, token_header)).encode()
    peak = PeakMemory(pid)
    sent = {
        "chunked body 200 MiB": flood(port, post, 200, True, remote),
        "headers 150 MiB": flood(port, get, 150, False, remote),
    }
    results = [0.0] * 8
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(
        i, flood(port, post, 100, True, remote))) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent["eight bodies of 100 MiB"] = sum(results)
    return peak.stop(), sent


def request(port, method, path, token="", body=None, timeout=10):
    """One request on a new connection, from 127.0.0.1; (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"X-Panel-Request": "page"}
    if token:
        headers["X-Panel-Token"] = token
    try:
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode(errors="replace")
    finally:
        connection.close()


def page_load(port, token=""):
    """Seconds to load the page and have its event stream's first state."""
    start = time.monotonic()
    status, body = request(port, "GET", "/" + ("?token=" + token if token else ""))
    assert status == 200 and "<html" in body.lower(), (status, body[:200])
    stream = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        stream.sendall(("GET /events%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
            "?token=" + token if token else "", port)).encode())
        got = b""
        while b"event: state" not in got:
            data = stream.recv(65536)
            assert data, got[:200]
            got += data
    finally:
        stream.close()
    return time.monotonic() - start


class FakeLock:
    """The lock's key port: when each key arrives."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 9000))

    def arrival(self, timeout=5.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        self.sock.recv(64)
        return time.monotonic()


def key_delay(port, lock, token=""):
    time.sleep(SPACING)
    start = time.monotonic()
    status, body = request(port, "POST", "/key", token, b"1")
    assert status == 202, (status, body)
    end = lock.arrival()
    return None if end is None else end - start


def start_panel(build, beyond):
    argv = [build + "/tools/tumblerix-panel", "--web-only"]
    argv += ["--web", "0.0.0.0:%d" % PORT, "--web-beyond-loopback"] if beyond else [
        "--web", "127.0.0.1:%d" % PORT]
    panel = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = panel.stdout.readline()
    match = re.search(r"token=([0-9a-f]+)", line)
    if "http://" not in line:
        raise SystemExit("the panel printed no address: %r" % line)
    return panel, match.group(1) if match else ""


def timed(what, *args):
    """What `what` took, or None when it failed or took over 10 s."""
    try:
        return what(*args)
    except (OSError, AssertionError, http.client.HTTPException):
        return None


def row(name, seconds):
    ms = sorted(s * 1000 for s in seconds if s is not None)
    failed = len(seconds) - len(ms)
    note = "  (%d of %d failed or took over 10 s)" % (failed, len(seconds)) if failed else ""
    if not ms:
        print("  %-36s %5d %9s %9s%s" % (name, 0, "-", "-", note))
        return
    print("  %-36s %5d %9.2f %9.2f%s" % (name, len(ms), statistics.median(ms), ms[-1], note))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    raise_descriptors(4096)
    remote = add_remote_addresses()
    lock = FakeLock()
    for beyond in (False, True):
        attacked_remotely = beyond and remote
        print("web panel under attack, %s, attacked from %s" % (
            "beyond loopback (the attacker has no token)" if beyond else "on loopback",
            "198.18.0.0/24" if attacked_remotely else "127.0.0.1, the page's own address"))
        panel, token = start_panel(build, beyond)
        try:
            time.sleep(0.3)
            attacker = Attacker(PORT, attacked_remotely)
            attacker.hold()
            time.sleep(0.5)
            print("  held: %d of %d slow or idle connections, %d of %d event streams" % (
                Attacker.alive(attacker.idle + attacker.slow), IDLE + SLOW,
                Attacker.alive(attacker.streams), STREAMS))
            print("  %-36s %5s %9s %9s" % ("", "n", "median ms", "max ms"))
            row("a new page and its stream's state",
                [timed(page_load, PORT, token) for _ in range(rounds)])
            row("a key POST to the lock's port",
                [timed(key_delay, PORT, lock, token) for _ in range(rounds)])
            peak, sent = floods(PORT, "", panel.pid, attacked_remotely)
            print("  the panel's peak resident memory under the floods: %.1f MiB (bound 64 MiB)"
                  % peak)
            print("  each flood cut off after: %s" % ", ".join(
                "%s %.1f MiB" % kv for kv in sent.items()))
            attacker.close()
        finally:
            panel.terminate()
            panel.wait()
    print("asked for: a page in 500 ms, a key in 100 ms, memory bounded")


if __name__ == "__main__":
    main()
