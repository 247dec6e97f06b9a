"""How long a key takes from the user to the lock's key port, through the
terminal panel and through its web page: a probe that `make bench` runs
after its table, printing one table of its own (not part of ctest: its
figures depend on the machine).

    cmake/isolated /usr/bin/python3 bench/panel_web_latency.py build/release [TAPS]

It plays the lock itself (it binds 127.0.0.1:9000 and notes when each key
datagram arrives), starts the panel without a lock, and sends TAPS keys
(default 100) each way, 100 ms apart so that the panel's 40 ms pacing gap
never holds one back: typed on the panel's terminal, POSTed as the page
does, and clicked on the page in a headless Chromium (when installed).
"""
import http.client
import os
import pty
import re
import select
import socket
import statistics
import subprocess
import sys
import time

# The web view's test drives the headless browser for the clicks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "tools", "panel"))

PORT = 8080
SPACING = 0.1
KEYS = "1234567890"


class FakeLock:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 9000))

    def arrival(self, timeout=2.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        self.sock.recv(64)
        return time.monotonic()


def figures(name, delays):
    ms = sorted(d * 1000 for d in delays)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    print("%-34s %5d %9.2f %9.2f %9.2f" % (name, len(ms), statistics.median(ms), p99, ms[-1]))


def terminal(build, lock, taps):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(build + "/tools/tumblerix-panel", [build + "/tools/tumblerix-panel"],
                  dict(os.environ, TERM="screen"))
    delays = []
    try:
        time.sleep(1.0)
        for i in range(taps):
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 65536)
            start = time.monotonic()
            os.write(fd, KEYS[i % len(KEYS)].encode())
            end = lock.arrival()
            if end is not None:
                delays.append(end - start)
            time.sleep(SPACING)
    finally:
        os.write(fd, b"q")
        os.waitpid(pid, 0)
    return delays


def web_panel(build):
    panel = subprocess.Popen([build + "/tools/tumblerix-panel", "--web", "127.0.0.1:%d" % PORT,
                              "--web-only"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             text=True)
    line = panel.stdout.readline()
    if not re.search(r"http://", line):
        raise SystemExit("the panel printed no address: %r" % line)
    return panel


def posted(lock, taps):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    delays = []
    for i in range(taps):
        start = time.monotonic()
        connection.request("POST", "/key", body=KEYS[i % len(KEYS)],
                           headers={"X-Panel-Request": "probe"})
        connection.getresponse().read()
        end = lock.arrival()
        if end is not None:
            delays.append(end - start)
        time.sleep(SPACING)
    return delays


def clicked(lock, taps):
    try:
        import panel_web_test as web
        from selenium.webdriver.common.by import By
    except Exception as e:  # pytest's skip included
        print("(no browser figures: %s)" % e)
        return None
    gen = web.browsers.__wrapped__()
    open_browser = next(gen)
    try:
        page = web.Page(open_browser(), "http://127.0.0.1:%d/" % PORT)
        buttons = {k: page.key(k) for k in KEYS}
        delays = []
        for i in range(taps):
            button = buttons[KEYS[i % len(KEYS)]]
            # The click starts in the page; its time is taken there too.
            page.browser.execute_script("window.clickedAt = performance.timeOrigin"
                                        " + performance.now(); arguments[0].click()", button)
            end = lock.arrival()
            clicked_at = page.browser.execute_script("return window.clickedAt") / 1000
            if end is not None:
                delays.append(time.time() - (time.monotonic() - end) - clicked_at)
            time.sleep(SPACING)
        return delays
    finally:
        next(gen, None)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    taps = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    lock = FakeLock()
    print("%-34s %5s %9s %9s %9s" % ("key to the lock's port, ms", "keys", "median", "p99",
                                     "max"))
    figures("typed on the terminal panel", terminal(build, lock, taps))
    panel = web_panel(build)
    try:
        time.sleep(0.5)
        figures("POSTed as the page does", posted(lock, taps))
        delays = clicked(lock, taps)
        if delays:
            figures("clicked on the page (Chromium)", delays)
    finally:
        panel.terminate()
        panel.wait()
    print("the panel's pacing gap: 40 ms")


if __name__ == "__main__":
    main()
