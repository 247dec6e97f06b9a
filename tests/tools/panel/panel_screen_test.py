"""The interactive control panel end to end: the real panel and the real
programs it starts, on a pseudo-terminal of a given size, the screen read
through a terminal emulator (pyte), as a user sees it. Run by pytest:

    TUMBLERIX_SOURCE_DIR=. TUMBLERIX_BUILD_DIR=build/release \
        cmake/isolated python3 -m pytest tests/tools/panel/panel_screen_test.py -k 40x12

Each test takes a terminal size; ctest runs one size a test (-k SIZE). They
skip, saying why, when the emulator is missing or this build of the panel
has no interactive mode (TUMBLERIX_CROSS set: the cross build).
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
import subprocess
import tempfile
import termios
import time

import pytest

PATIENCE = 30.0  # seconds: generous, the machine may be busy
SIZES = ["100x32", "80x24", "60x20", "40x12", "30x10"]
SHOWN = [s for s in SIZES if s != "30x10"]  # the sizes that show the panel
TITLE = "pdTumblerix, the lock as a protection domain, with its peer and monitoring"

pyte = pytest.importorskip(
    "pyte", reason="python3-pyte is not installed (apt-get install python3-pyte); "
    "the panel's screen tests need it")
psutil = pytest.importorskip(
    "psutil", reason="python3-psutil is not installed (apt-get install python3-psutil); "
    "the panel's screen tests look up port holders with it")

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

    def __init__(self, argv, cols, rows, env=None):
        self.screen = Screen(cols, rows)
        self.stream = Stream(self.screen)
        self.raw = b""
        env = dict(os.environ, TERM="screen", LANG="C", LC_ALL="C", **(env or {}))
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.resize(cols, rows)
        self.status = None
        self.watch = None

    def feed(self, data):
        """With a watch set, it sees the screen between any two escape
        sequences: a state drawn and undrawn within one read is not missed."""
        if self.watch is None:
            self.stream.feed(data)
            return
        for piece in re.split(rb"(?=\x1b)", data):
            self.stream.feed(piece)
            self.watch()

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
                self.feed(data)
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

    def quit(self, key="q"):
        self.send(key)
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
    return [p.pid for p in psutil.Process(pid).children()]


def command_of(pid):
    return psutil.Process(pid).cmdline()[0]


def holders_of_udp_port(port):
    """The processes that hold the UDP socket bound to 127.0.0.1:PORT."""
    return {c.pid for c in psutil.net_connections(kind="udp4")
            if c.laddr and c.laddr.port == port and c.laddr.ip == "127.0.0.1"}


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




@pytest.fixture(scope="module")
def build():
    if os.environ.get("TUMBLERIX_CROSS"):
        pytest.skip("this cross build has no interactive panel (no ncurses for the target)")
    path = os.environ.get("TUMBLERIX_BUILD_DIR")
    if not path:
        pytest.skip("TUMBLERIX_BUILD_DIR names no build")
    probe = subprocess.run([path + "/tools/tumblerix-panel", "--run", "/bin/true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if "without ncurses" in probe.stderr:
        pytest.skip("this build of the panel has no interactive mode (built without ncurses)")
    return path


def dimensions(size):
    cols, rows = size.split("x")
    return int(cols), int(rows)


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory() as path:
        yield path


def script(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return "/bin/sh " + path


class FakeLock:
    """Plays the lock's key port, 9000: every key the panel sends."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 9000))
        self.socket.setblocking(False)
        self.keys = b""

    def received(self, settle=0.0):
        end = time.monotonic() + settle
        while True:
            try:
                self.keys += self.socket.recv(64)
                continue
            except BlockingIOError:
                pass
            if time.monotonic() >= end:
                return self.keys.decode()
            time.sleep(0.02)

    def close(self):
        self.socket.close()


@pytest.fixture
def fake_lock():
    lock = FakeLock()
    yield lock
    lock.close()


@pytest.fixture
def panel(build):
    """Starts the panel with ARGS at SIZE; stopped at the end of the test."""
    started = []

    def start(size, *args, env=None):
        s = Session([build + "/tools/tumblerix-panel"] + list(args), *dimensions(size), env=env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


def console_rows(s):
    """The rows inside the console box, without its edges."""
    rows = s.screen.display
    top = next(i for i, r in enumerate(rows) if r.startswith("+- console"))
    return [r[1:-1] for r in rows[top + 1:-1] if r.startswith("|")]


def console_text(s):
    """The console pane's rows as one text, wrapped lines joined."""
    return " ".join(" ".join(console_rows(s)).split())


def status_rows(s):
    """The rows that carry the status line (the full or the compact layout)."""
    cols = s.screen.columns
    if cols >= 80 and s.screen.lines >= 24:
        return [r[25:] for r in s.screen.display[12:14]]
    return s.screen.display[5:7]


@pytest.mark.parametrize("size", ["100x32"])
def test_pd_session(size, source, build):
    """The protection-domain session as `make run` starts it, at 100x32:
    layout, each line once with aligned labels, help, hints, peer commands,
    pacing of a paste, close-on-exec, the lock-ended banner and a restart."""
    s = Session([source + "/tools/panel/run-session", build, "pd"], 100, 32)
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
        expect("THE LOCK HAS ENDED" in display and
               "pdTumblerix ended by SIGKILL (signal 9)" in display, "banner in the display area",
               s)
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


@pytest.mark.parametrize("size", ["80x24"])
def test_standalone_session_with_the_key_port_taken(size, source, build):
    """The standalone session at 80x24, first with port 9000 taken by another
    program: the lock ends, the panel says so and starts it again once the
    port is free; then the full layout fits, and the status lines."""
    squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    squatter.bind(("127.0.0.1", 9000))
    s = Session([source + "/tools/panel/run-session", build, "standalone"], 80, 24)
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


@pytest.mark.parametrize("size", ["60x20"])
def test_compact_console(size, source, build):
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
            expect("more line" not in s.text(), "following again", s)
            expect(count(s.text(), "line 39 of forty") == 1, "each line once", s)

            s.send("?")
            s.wait_for("+- help")
            s.wait_for("Any key closes the help")
            t = s.text()
            # Whole: every line of the help inside its box.
            expect("Home End   scroll the console" in t and "handled afterwards" in t and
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




@pytest.mark.parametrize("size", SIZES)
def test_title_is_cut_at_a_word_and_keeps_its_hint(size, panel):
    s = panel(size, "--title", TITLE, "--run", "/bin/sleep 600")
    cols, rows = dimensions(size)
    if cols < 40 or rows < 12:
        s.wait_for("needs at least 40x12")
        return
    s.wait_for("? help  q quit")
    title = s.row(0)[:s.row(0).index("? help")].strip()
    if len(title) < len(TITLE) + 3 and TITLE.startswith(title):
        expect(title == TITLE, "a title cut with no ellipsis: %r" % title, s)
    else:
        expect(title.endswith("..."), "a cut title ends with an ellipsis: %r" % title, s)
        title = title[:-3]
    expect(title and TITLE.startswith(title), "the title's start: %r" % title, s)
    expect(len(title) == len(TITLE) or TITLE[len(title)] in " ,",
           "cut at the end of a word: %r" % title, s)
    expect(not title.endswith(","), "no comma left at the cut", s)


@pytest.mark.parametrize("size", ["30x10"])
def test_nothing_is_sent_while_the_screen_is_too_small(size, panel, fake_lock):
    s = panel(size, "--run", "/bin/sleep 600")
    s.wait_for("needs at least 40x12")
    s.send("1234L?:")
    s.settle(0.5)
    expect(fake_lock.received(0.5) == "", "keys typed unseen were sent: %r" % fake_lock.keys)
    s.resize(60, 20)
    os.kill(s.pid, signal.SIGWINCH)
    s.wait_for("+- console")
    expect("+- help" not in s.text() and "peer>" not in s.text(), "no key acted unseen", s)
    s.send("5")
    s.settle(0.5)
    expect(fake_lock.received(0.5) == "5", "only the key typed once seen: %r" % fake_lock.keys)
    expect(s.quit() == 0, "exit status 0 on q")


@pytest.mark.parametrize("size", SHOWN)
def test_the_help_fits_and_the_key_that_closes_it_acts(size, panel, fake_lock):
    s = panel(size, "--run-peer", "/bin/cat", "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    s.send("?")
    s.wait_for("+- help")
    s.wait_for("Any key closes the help")
    rows = s.screen.display
    top = next(i for i, r in enumerate(rows) if "+- help" in r)
    left = rows[top].index("+- help")
    bottom = next((i for i in range(top + 1, len(rows)) if rows[i][left] == "+"), None)
    expect(bottom is not None, "the help's box is closed on the screen", s)
    width = rows[top].index("+", left + 1) - left
    for i in range(top + 1, bottom):
        expect(rows[i][left] == "|" and rows[i][left + width] == "|",
               "row %d of the help inside its box" % i, s)
        inner = rows[i][left + 1:left + width].rstrip()
        expect(len(inner) < width - 1, "row %d of the help not cut: %r" % (i, inner), s)
    expect("WAIT" in s.text() and "127.0.0.1:9000" in s.text(), "the help's texts", s)
    # ':' closes the help and opens the command line: the letters after it
    # go to the peer, not to the lock (an 'l' would lock the door).
    s.send(":")
    s.wait_for("peer> ")
    expect("+- help" not in s.text(), "the help closed", s)
    s.send("lr\r")
    s.wait_for("> lr")
    expect(fake_lock.received(0.3) == "", "keys sent: %r" % fake_lock.keys)
    s.send("?")
    s.wait_for("+- help")
    s.send("1")  # closes it, and is a key of the keypad
    s.wait_for(lambda t: "+- help" not in t)
    expect(fake_lock.received(0.5) == "1", "the key that closed the help: %r" % fake_lock.keys)
    s.send("?")
    s.wait_for("+- help")
    s.send("\x1b")  # Escape only closes it
    s.wait_for(lambda t: "+- help" not in t)
    expect(s.quit() == 0, "exit status 0 on q")


@pytest.mark.parametrize("size", SHOWN)
@pytest.mark.parametrize("keys,name", [
    ("\x1bOD", "Left"), ("\x1b[15~", "F5"), ("\x01", "Ctrl-A"), ("\t", "Tab"), ("x", "'x'"),
])
def test_keys_off_the_keypad_are_named_in_words(size, keys, name, panel):
    s = panel(size, "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    s.send(keys)
    s.wait_for(lambda t: (name + " is not on the keypad") in " ".join(status_rows(s)))
    expect("KEY_" not in s.text() and "^" not in " ".join(status_rows(s)), "curses' names", s)


LONG_LINES = r"""
i=1
while [ $i -le 30 ]; do
  echo "line $i: a console line long enough to wrap over two or three rows of the pane, at \
every width the panel draws, so that the pane's top row is often the rest of one end$i"
  i=$((i + 1))
done
exec sleep 600
"""


@pytest.mark.parametrize("size", SHOWN)
def test_the_consoles_top_row_names_its_program(size, panel, tmp):
    s = panel(size, "--run", script(tmp, "lines.sh", LONG_LINES), "--run", "/bin/sleep 600")
    s.wait_for("end30")
    for keys in ["", "\x1b[5~", "\x1b[5~", "\x1b[6~"]:  # as it is, PgUp, PgUp, PgDn
        s.send(keys)
        s.settle(0.3)
        top = console_rows(s)[0]
        expect(re.match(r" (sh|sleep|panel) ", top), "the top row names its program: %r" % top,
               s)


@pytest.mark.parametrize("size", SHOWN)
def test_ctrl_l_draws_the_screen_again_and_f10_quits(size, panel):
    s = panel(size, "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    s.stream.feed(b"\x1b[2J")  # the terminal lost what was on it
    s.settle(0.5)
    expect("+- console" not in s.text(), "the screen is blank before the redraw", s)
    s.send("\x0c")
    s.wait_for("+- console")
    expect(s.quit("\x1b[21~") == 0, "exit status 0 on F10")


def coloured_cells(s):
    return sum(1 for row in s.screen.buffer.values() for cell in row.values()
               if cell.fg != "default" or cell.bg != "default")


@pytest.mark.parametrize("size", ["80x24"])
@pytest.mark.parametrize("no_color,coloured", [("1", False), ("", True)])
def test_no_color_is_honoured(size, no_color, coloured, panel):
    # A label, and the panel's note that the program ended: in colour when
    # there are colours.
    s = panel(size, "--run", "/bin/echo hello", "--run", "/bin/sleep 600",
              env={"NO_COLOR": no_color})
    s.wait_for("echo ended with exit status 0")
    s.settle(0.3)
    expect((coloured_cells(s) > 0) == coloured,
           "%d cells in colour with NO_COLOR=%r" % (coloured_cells(s), no_color), s)


@pytest.mark.parametrize("size", SHOWN)
def test_the_command_lines_cursor_moves_with_left_and_right(size, panel):
    s = panel(size, "--run-peer", "/bin/cat", "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    s.send(":rquest" + "\x1bOD" * 5 + "e" + "\x1bOC" * 9 + "s\r")
    s.wait_for("> requests")


MONITOR_COPY = ("echo '{\"kind\":\"container\",\"tag\":\"pdTumblerix\",\"level\":\"Level1\","
                "\"seconds\":1797858002,\"nanoseconds\":46753804,\"text\":\"up once\","
                "\"newline\":false}'\nexec sleep 600\n")
LOCK_COPY = ("sleep 0.5\nprintf '$4_pdTumblerix~Level1/1797858002 46753804:up once'\n"
             "exec sleep 600\n")


@pytest.mark.parametrize("size", SHOWN)
def test_a_container_line_without_a_newline_shows_once(size, panel, tmp):
    s = panel(size, "--run", script(tmp, "monitor.sh", MONITOR_COPY),
              "--run", script(tmp, "lock.sh", LOCK_COPY))
    s.wait_for("Level1 up once")
    s.settle(1.5)  # both copies in, the open line settled
    t = s.text()
    expect(count(t, "up once") == 1 and "$4_" not in t, "one copy of the line", s)


@pytest.mark.parametrize("size", ["80x24"])
def test_a_program_that_cannot_be_run_ends_the_panel_with_status_one(size, panel):
    s = panel(size, "--run", "/nonexistent")
    s.wait_for("cannot start /nonexistent: No such file or directory")
    end = time.monotonic() + PATIENCE
    while s.pump(0.1) and time.monotonic() < end:
        s.send("q")  # were it running, q would end it
    _, status = os.waitpid(s.pid, 0)
    s.status = os.waitstatus_to_exitcode(status)
    expect(s.status == 1, "exit status %r, not 1" % s.status)


@pytest.mark.parametrize("size", SHOWN)
def test_display_texts_only_from_the_lock_it_started(size, panel):
    s = panel(size, "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for _ in range(20):
            stranger.sendto(b"OPEN", ("127.0.0.1", 9001))
        s.wait_for(lambda t: "not from the lock started here: OPEN (not shown)" in console_text(s))
        s.settle(0.5)
        t = s.text()
        expect("no display text received yet" in t and "display: OPEN" not in t,
               "the stranger's text not shown", s)
        expect(count(console_text(s), "A display text came") == 1, "one note for twenty texts",
               s)
    finally:
        stranger.close()
    expect(s.quit() == 0, "exit status 0 on q")
    # A panel that started no lock cannot tell: it shows every text.
    watching = panel(size)
    watching.wait_for("no display text received yet")
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        stranger.sendto(b"-123", ("127.0.0.1", 9001))
        watching.wait_for(lambda t: "display: -123" in t or "-  1  2  3" in t)
    finally:
        stranger.close()
    expect(watching.quit() == 0, "exit status 0 on q")


def lit_keys(s):
    """The keypad's keys drawn pressed (reversed)."""
    lit = set()
    for y, row in enumerate(s.screen.display):
        for m in re.finditer(r"\[ (.) \]", row):
            if s.screen.buffer[y][m.start() + 2].reverse:
                lit.add(m.group(1))
    return lit


@pytest.mark.parametrize("size", ["100x32"])
def test_a_key_sent_lights_only_itself(size, panel, fake_lock):
    s = panel(size, "--run", "/bin/sleep 600")
    s.wait_for("+- console")
    for key, shown in (("R", "R"), ("r", "R"), ("2", "2"), ("l", "L")):
        seen = set()  # every key drawn pressed, in any state of the screen
        s.watch = lambda: seen.update(lit_keys(s))
        s.send(key)
        s.wait_for(lambda t: seen and not lit_keys(s))  # lit, then unlit again
        s.watch = None
        expect(seen == {shown}, "%r lit %r" % (key, sorted(seen)), s)
    expect(s.quit() == 0, "exit status 0 on q")


@pytest.mark.parametrize("size", ["80x24", "60x20"])
def test_up_and_down_scroll_the_console_a_line(size, panel, tmp):
    s = panel(size, "--run", script(tmp, "lines.sh",
                                      "i=1; while [ $i -le 60 ]; do echo line $i; "
                                      "i=$((i + 1)); done; exec sleep 600"))
    s.wait_for("+- console")
    s.wait_for(lambda t: "line 60" in console_text(s))
    s.send("\x1bOA\x1bOA")  # Up, Up
    s.wait_for(lambda t: "2 more lines below" in t)
    expect("line 60" not in console_text(s) and "line 58" in console_text(s),
           "two lines up", s)
    s.send("\x1bOB")  # Down
    s.wait_for(lambda t: "1 more line below" in t)
    s.send("\x1bOB\x1bOB")  # Down past the end stays there
    s.wait_for(lambda t: "line 60" in console_text(s) and "more line" not in t)
    expect(s.quit() == 0, "exit status 0 on q")


@pytest.mark.parametrize("size", ["100x32"])
def test_the_ended_lock_is_named_with_its_signal_and_its_last_line(size, panel, tmp):
    s = panel(size, "--run", script(tmp, "lock.sh",
                                      "echo first line; printf 'last words'; sleep 0.3; "
                                      "kill -TERM $$"))
    s.wait_for("THE LOCK HAS ENDED")
    s.settle(0.3)
    banner = " ".join(" ".join(s.row(y)[3:51] for y in range(2, 9)).split())
    expect("sh ended by SIGTERM (signal 15)" in banner, "the signal named: %r" % banner, s)
    expect("its last line: last words" in banner, "its last line: %r" % banner, s)
    expect(s.quit() == 0, "exit status 0 on q")
