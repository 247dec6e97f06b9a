#!/usr/bin/env python3
"""The interactive control panel end to end: the real panel and the real
programs it starts, on a pseudo-terminal of a given size, the screen read
through a terminal emulator (pyte), as a user sees it.

    panel_screen_test.py CASE SOURCE_DIR BUILD_DIR [--cross]

CASE is one of the sizes below. Exits 0 when every check held, 1 when one
failed, 77 (skipped) when the emulator is not installed or this build has
no interactive panel.
"""
import errno
import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import sys
import tempfile
import termios
import time

SKIP = 77
PATIENCE = 30.0  # seconds: generous, the machine may be busy


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


try:
    import pyte
except ImportError:
    skip("python3-pyte is not installed (apt-get install python3-pyte); "
         "the panel's screen tests need it")


class Failure(Exception):
    pass


class Screen(pyte.Screen):
    """pyte's screen, with the scrolling of a region by N lines (SU, SD)
    that terminals have and curses uses."""

    def _scroll(self, count, down):
        x, y = self.cursor.x, self.cursor.y
        top, bottom = self.margins or pyte.screens.Margins(0, self.lines - 1)
        self.cursor.y = top if down else bottom
        for _ in range(count or 1):
            self.reverse_index() if down else self.index()
        self.cursor.x, self.cursor.y = x, y

    def scroll_up(self, count=None, *args, **kwargs):
        self._scroll(count, down=False)

    def scroll_down(self, count=None, *args, **kwargs):
        self._scroll(count, down=True)


class Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, S="scroll_up", T="scroll_down")


class Session:
    """One program on a pseudo-terminal of COLS x ROWS, its output fed to an
    emulated screen."""

    def __init__(self, argv, cols, rows):
        self.screen = Screen(cols, rows)
        self.stream = Stream(self.screen)
        self.raw = b""
        env = dict(os.environ, TERM="screen", LANG="C", LC_ALL="C")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.resize(cols, rows)
        self.status = None

    def resize(self, cols, rows):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.screen.resize(rows, cols)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(0.0, left))
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if not data:
                    return False
                self.raw += data
                self.stream.feed(data)
            if left <= 0:
                return True

    def text(self):
        return "\n".join(self.screen.display)

    def row(self, y):
        return self.screen.display[y]

    def wait_for(self, what, timeout=PATIENCE):
        """Until `what` (a text, or a function of the screen's text) holds."""
        check = what if callable(what) else (lambda t: what in t)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if check(self.text()):
                return
            if not self.pump(0.05) and check(self.text()):
                return
        raise Failure("timed out waiting for %r; the screen:\n%s" % (what, self.text()))

    def settle(self, seconds=0.5):
        self.pump(seconds)

    def send(self, keys):
        os.write(self.fd, keys.encode() if isinstance(keys, str) else keys)

    def quit(self):
        self.send("q")
        end = time.monotonic() + PATIENCE
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
            self.pump(0.05)
        os.kill(self.pid, signal.SIGKILL)
        raise Failure("the panel did not quit on q")

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                os.waitpid(self.pid, 0)
            except OSError:
                pass


def expect(condition, message, session=None):
    if not condition:
        raise Failure(message + ("\nthe screen:\n" + session.text() if session else ""))


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def command_of(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[0].decode()


def holders_of_udp_port(port):
    """The processes that hold the UDP socket bound to 127.0.0.1:PORT."""
    inodes = set()
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].upper() == "0100007F:%04X" % port:
                inodes.add(fields[9])
    holders = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    holders.add(int(pid))
        except OSError:
            pass  # gone meanwhile, or not ours to look at
    return holders


def count(text, what):
    return text.count(what)


# The console pane's rows that start a line: "| LABEL    text".
def labelled_rows(session):
    rows = []
    for line in session.screen.display:
        m = re.match(r"^\| (monitor|pf-peer|pdTumblerix|Tumblerix|panel|sh) +(\S)", line)
        if m:
            rows.append((m.group(1), m.start(2)))
    return rows


def case_100x32(source, build):
    """The protection-domain session as `make run` starts it, at 100x32:
    layout, each line once with aligned labels, help, hints, peer commands,
    pacing of a paste, close-on-exec, the lock-ended banner and a restart."""
    s = Session([source + "/tools/run-session", build, "pd"], 100, 32)
    try:
        s.wait_for("PD 0 is now up")
        s.wait_for("-> answer: PD 1 is up")
        s.settle(1.0)  # both copies of every container line have arrived
        t = s.text()
        expect(s.row(0).startswith(" pdTumblerix") and "? help" in s.row(0), "title row", s)
        expect(s.row(1).startswith(" +- display") and "recent texts" in s.row(1), "top boxes", s)
        expect("[ 1 ] [ 2 ] [ 3 ]" in t and "[ L ] [ 0 ] [ R ]" in t, "keypad", s)
        expect(count(t, "PD 0 is now up") == 1, "one copy of the container line", s)
        expect("$4_" not in t and "monitor: " not in t and "peer: " not in t,
               "no wire prefixes or doubled names", s)
        rows = labelled_rows(s)
        expect({"monitor", "pf-peer", "pdTumblerix"} <= {r[0] for r in rows}, "labels", s)
        expect(len({r[1] for r in rows}) == 1, "label column aligned: %r" % rows, s)
        # A peer line longer than the pane wraps instead of being cut.
        expect("deploymentID 0x0BB986B3" in t, "wrapped peer line in full", s)

        panel = s.pid
        expect(holders_of_udp_port(9001) == {panel},
               "port 9001 held only by the panel, not by the programs it started: %r" %
               sorted((p, command_of(p)) for p in holders_of_udp_port(9001)))

        s.send("?")
        s.wait_for("+- help")
        s.wait_for("Any key closes the help")
        expect("WAIT" in s.text() and "Keys go to 127.0.0.1:9000" in s.text(), "help texts", s)
        s.send("x")
        s.wait_for(lambda t: "+- help" not in t)
        s.send("x")
        s.wait_for("'x' is not on the keypad")

        s.send(":request\r")
        s.wait_for("> request")
        s.wait_for("-> status request")

        s.send("1234L")
        s.wait_for("The door is LOCKED...")
        s.wait_for("door: LOCKED")
        s.send("L")
        s.wait_for("L does nothing while the door is locked")
        # Twelve keys at once: three wrong codes, which must all reach the
        # lock (it keeps at most eight of each kind queued) to show WAIT.
        s.send("000011112222")
        s.wait_for("WAIT: third wrong code")
        s.send("5")
        s.wait_for("Keys typed now")

        lock = [p for p in children(panel) if command_of(p).endswith("/pdTumblerix")]
        expect(len(lock) == 1, "one pdTumblerix started by the panel")
        os.kill(lock[0], signal.SIGKILL)
        s.wait_for("THE LOCK HAS ENDED")
        display = "\n".join(s.screen.display[1:10])
        expect("THE LOCK HAS ENDED" in display and "pdTumblerix ended by signal 9" in display,
               "banner in the display area", s)
        expect("s: start the session again" in display, "the banner offers a restart", s)
        expect(s.row(0).startswith(" the lock has ended"), "title says the lock ended", s)
        s.send("1")
        s.wait_for("was not sent")

        up = re.compile(r"(\d\d:\d\d:\d\d\.\d{3}) Level1 PD 0 is now up")
        first_up = set(up.findall(s.text()))
        s.send("s")
        s.wait_for(lambda t: "THE LOCK HAS ENDED" not in t and "door: OPEN" in t)
        s.wait_for(lambda t: set(up.findall(t)) - first_up)  # the new lock's PD is up
        s.send("1")
        s.wait_for("display: ---1")
        expect(s.quit() == 0, "exit status 0 on q")
    finally:
        s.kill()


def case_80x24(source, build):
    """The standalone session at 80x24, first with port 9000 taken by another
    program: the lock ends, the panel says so and starts it again once the
    port is free; then the full layout fits, and the status lines."""
    squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    squatter.bind(("127.0.0.1", 9000))
    s = Session([source + "/tools/run-session", build, "standalone"], 80, 24)
    try:
        s.wait_for("THE LOCK HAS ENDED")
        s.wait_for("Tumblerix ended with exit status 1")
        expect(b"9000" in s.raw, "the lock's console names the port", s)
        squatter.close()
        s.send("s")
        s.wait_for(lambda t: "THE LOCK HAS ENDED" not in t)
        s.wait_for("The door is OPEN...")
        s.settle(0.3)
        expect(s.row(1).rstrip().endswith("+") and "recent texts" in s.row(1), "top boxes", s)
        expect(s.row(9).rstrip().endswith("+"), "boxes closed", s)
        expect(s.row(14).startswith("+- console") and s.row(23).startswith("+"), "console box",
               s)
        expect(s.row(23).rstrip().endswith("+") and len(s.row(23).rstrip()) == 80,
               "console box spans the width", s)
        s.send("1234L")
        s.wait_for("The door is LOCKED...")
        s.wait_for("Door locked: type its four-digit code")
        s.send("\x1b[5~\x1b[4~")  # PgUp, End: back at the newest lines
        s.send("1234")
        s.wait_for(lambda t: count(t, "The door is OPEN...") == 2)
        expect(s.quit() == 0, "exit status 0 on q")
    finally:
        s.kill()


LINES_SCRIPT = r"""
i=1
while [ $i -le 40 ]; do
  n=$(printf %02d $i)
  echo "line $n of forty: lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod end$n"
  i=$((i + 1))
done
printf 'a line left open'
sleep 1
echo 'the line after the pause'
printf '\a\a\a\a'
echo 'after the bells'
exec sleep 600
"""


def case_60x20(source, build):
    """A compact terminal: the compact layout, wrapping, scrollback, a line
    left open, collapsed bells, help that fits, and the too-small message."""
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "lines.sh")
        with open(script, "w") as f:
            f.write(LINES_SCRIPT)
        s = Session([build + "/tools/tumblerix-panel", "--run", "/bin/sh " + script,
                     "--run", build + "/standalone/Tumblerix"], 60, 20)
        try:
            s.wait_for("after the bells")
            t = s.text()
            expect(s.row(1).startswith("+- display") and s.row(4).startswith(" 0-9 digit"),
                   "compact layout", s)
            expect(s.row(7).startswith("+- console") and s.row(19).startswith("+"),
                   "console box", s)
            expect(re.search(r"^\| sh +a line left open +\|$", t, re.M), "open line alone", s)
            expect(re.search(r"^\| sh +the line after the pause +\|$", t, re.M),
                   "the next line on its own", s)
            expect("(bell)  (x4)" in t, "bells collapsed", s)
            expect("end40" in t and "line 40 of forty" in t, "a long line wrapped whole", s)

            s.send("\x1b[1~")  # Home: the oldest lines
            s.wait_for("line 01 of forty")
            expect("more lines below (End)" in s.row(7), "scrolled state shown", s)
            oldest = s.text()
            expect("after the bells" not in oldest, "scrolled away from the newest", s)
            s.send("\x1b[6~")  # PgDn
            s.wait_for(lambda t: "line 01 of forty" not in t)
            s.send("\x1b[4~")  # End
            s.wait_for("after the bells")
            expect("more lines below" not in s.text(), "following again", s)
            expect(count(s.text(), "line 39 of forty") == 1, "each line once", s)

            s.send("?")
            s.wait_for("+- help")
            s.wait_for("Any key closes the help")
            t = s.text()
            # Whole: every line of the help inside its box.
            expect("(Home, End: its ends)" in t and "handled afterwards" in t and
                   "Keys go to 127.0.0.1:9000" in t, "help texts not cut", s)
            s.send("x")
            s.wait_for(lambda t: "+- help" not in t)

            s.resize(30, 10)
            os.kill(s.pid, signal.SIGWINCH)
            s.wait_for("needs at least 40x12")
            s.resize(60, 20)
            os.kill(s.pid, signal.SIGWINCH)
            s.wait_for("+- console")
            expect(s.quit() == 0, "exit status 0 on q")
        finally:
            s.kill()


CASES = {"100x32": case_100x32, "80x24": case_80x24, "60x20": case_60x20}


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    if "--cross" in sys.argv[4:]:
        skip("this cross build has no interactive panel (no ncurses for the target)")
    source, build = sys.argv[2], sys.argv[3]
    probe = os.popen(build + "/tools/tumblerix-panel --run /bin/true </dev/null 2>&1").read()
    if "without ncurses" in probe:
        skip("this build of the panel has no interactive mode (built without ncurses)")
    try:
        CASES[sys.argv[1]](source, build)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
