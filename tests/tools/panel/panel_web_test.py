"""The panel's web view end to end: the real panel serving its page, the
real locks it starts, and a real headless Chromium driven through
chromedriver, as a user taps and types. Run by pytest:

    TUMBLERIX_SOURCE_DIR=. TUMBLERIX_BUILD_DIR=build/release \\
        cmake/isolated python3 -m pytest tests/tools/panel/panel_web_test.py

They skip, saying why, where Chromium, chromedriver or selenium is missing
or the panel was built without its web view. TUMBLERIX_CHROMIUM and
TUMBLERIX_CHROMEDRIVER name the programs when they are not on PATH.
Screenshots at a phone's and a desktop's size go to the build directory.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import pytest

PATIENCE = 30.0  # seconds: generous, the machine may be busy
PORT = 8080
PD = "pd"
STANDALONE = "standalone"

psutil = pytest.importorskip(
    "psutil", reason="python3-psutil is not installed (apt-get install python3-psutil)")
webdriver = pytest.importorskip(
    "selenium.webdriver",
    reason="python3-selenium is not installed (apt-get install python3-selenium); "
    "the web view's browser tests need it")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402


def program(setting, *names):
    path = os.environ.get(setting)
    if path:
        return path if os.access(path, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


@pytest.fixture(scope="module")
def build():
    path = os.environ.get("TUMBLERIX_BUILD_DIR")
    if not path:
        pytest.skip("TUMBLERIX_BUILD_DIR names no build")
    probe = subprocess.run([path + "/tools/tumblerix-panel", "--web", "127.0.0.1:0", "--keys",
                            "1"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if "without the web view" in probe.stderr or "unknown option" in probe.stderr:
        pytest.skip("this build of the panel has no web view (built without libmicrohttpd)")
    return path


# Each test's browsers end with it: a page left open would reconnect to the
# next test's panel and hold one of its event streams.
@pytest.fixture
def browsers():
    chromium = program("TUMBLERIX_CHROMIUM", "chromium", "chromium-browser")
    driver = program("TUMBLERIX_CHROMEDRIVER", "chromedriver")
    if chromium is None:
        pytest.skip("Chromium is not installed (apt-get install chromium), or "
                    "TUMBLERIX_CHROMIUM names no program")
    if driver is None:
        pytest.skip("chromedriver is not installed (apt-get install chromium-driver), or "
                    "TUMBLERIX_CHROMEDRIVER names no program")
    opened = []

    def open_browser(width=1280, height=800):
        profile = tempfile.mkdtemp(prefix="tumblerix-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
        browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        opened.append((browser, profile))
        return browser

    yield open_browser
    for browser, profile in opened:
        try:
            browser.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def panel_env():
    """The environment of a panel: under ThreadSanitizer, with the
    suppressions for the HTTP library it links (built without it)."""
    env = dict(os.environ)
    if "TSAN_OPTIONS" in env:
        env["TSAN_OPTIONS"] += " suppressions=" + os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "microhttpd.tsan-supp")
    return env


class Panel:
    """The panel serving its web page, started with `argv`; the address it
    printed in `url`."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=panel_env())
        self.url = None
        deadline = time.monotonic() + PATIENCE
        self.first_line = self.process.stdout.readline()
        match = re.search(r"(http://\S+)", self.first_line)
        if match is None or time.monotonic() > deadline:
            self.stop()
            raise AssertionError("the panel printed no address: %r" % self.first_line)
        self.url = match.group(1)

    def lock(self, name):
        """The process of the lock the panel started (its name begins so)."""
        for child in psutil.Process(self.process.pid).children(recursive=True):
            if child.name().startswith(name[:15]):
                return child
        raise AssertionError("no %s among the panel's programs" % name)

    def stop(self):
        """Interrupts the panel as Ctrl-C does; it ends cleanly (status 0, a
        sanitizer's report would make it other) and says nothing more."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        rest = self.process.stdout.read()
        self.process.stdout.close()
        assert self.process.returncode == 0 and rest == "", (self.process.returncode, rest)


@pytest.fixture
def session(source, build):
    started = []

    def start(mode=PD, *extra):
        panel = Panel([source + "/tools/panel/run-session", build, mode, "--web",
                       "127.0.0.1:%d" % PORT] if not extra else
                      [build + "/tools/tumblerix-panel", *extra])
        started.append(panel)
        return panel

    yield start
    for panel in started:
        panel.stop()


def wait_until(what, check, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %.0f s for %s" % (timeout, what))
        time.sleep(0.05)


# Every text the display element is given, in order, as the page shows them.
RECORD_DISPLAY = """
window.shown = [];
const display = document.querySelector('[role=status]');
new MutationObserver(() => window.shown.push(display.textContent))
    .observe(display, {childList: true, characterData: true, subtree: true});
"""


class Page:
    def __init__(self, browser, url):
        self.browser = browser
        browser.get(url)
        wait_until("the page to connect", lambda: self.text("link") == "connected")
        browser.execute_script(RECORD_DISPLAY)

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def display(self):
        return self.browser.find_element(By.CSS_SELECTOR, "[role=status]").get_attribute(
            "textContent")

    def shown(self):
        return self.browser.execute_script("return window.shown")

    def shown_and_display(self):
        """Both at one moment: the lock may still be flashing the code, and a
        text landing between two reads would make them differ."""
        return self.browser.execute_script(
            "return [window.shown, document.querySelector('[role=status]').textContent]")

    def key(self, name):
        return self.browser.find_element(By.XPATH, "//button[normalize-space(.)='%s']" % name)

    def tap(self, keys):
        for k in keys:
            self.key(k).click()

    def wait_door(self, state):
        wait_until("door: " + state, lambda: self.text("door") == "door: " + state)

    def screenshot(self, build, name, width, height):
        self.browser.set_window_size(width, height)
        time.sleep(0.3)
        self.browser.save_screenshot(os.path.join(build, name))


def lock_name(mode):
    return "pdTumblerix" if mode == PD else "Tumblerix"


def ready(panel, mode):
    """Waits until the lock listens for keys."""
    wait_until("the lock to start", lambda: any(
        c.name().startswith(lock_name(mode)[:15])
        for c in psutil.Process(panel.process.pid).children(recursive=True)))
    wait_until("the lock's key port", lambda: any(
        c.laddr.port == 9000 for c in panel.lock(lock_name(mode)).net_connections(kind="udp"))
        if hasattr(psutil.Process, "net_connections") else any(
        c.laddr.port == 9000 for c in panel.lock(lock_name(mode)).connections(kind="udp")))


@pytest.mark.parametrize("mode", [PD, STANDALONE])
def test_tapping_the_code_locks_the_door(mode, session, browsers, build):
    """Twelve real buttons named by their keys; 1234L taps show each
    entry, the flashing code, and the door locked; screenshots of it."""
    panel = session(mode)
    page = Page(browsers(), panel.url)
    ready(panel, mode)
    names = [b.accessible_name for b in page.browser.find_elements(By.CSS_SELECTOR,
                                                                     ".keypad button")]
    assert sorted(names) == sorted("0123456789LR")
    page.tap("1234L")
    page.wait_door("LOCKED")
    shown, display = page.shown_and_display()
    assert shown[:4] == ["---1", "--12", "-123", "1234"], shown
    flashes = shown[4:]
    assert flashes.count("1234") >= 2 and "----" in flashes, shown  # the code flashing
    assert display == shown[-1]
    assert "Door locked" in page.text("status")
    recent = page.text("recent")
    assert "1234" in recent and re.search(r"\d\d:\d\d:\d\d\.\d{3}", recent), recent
    assert lock_name(mode) in page.text("console")
    page.screenshot(build, "panel-web-%s-phone.png" % mode, 390, 844)
    page.screenshot(build, "panel-web-%s-desktop.png" % mode, 1280, 800)


def top(page, selector):
    return page.browser.execute_script(
        "return document.querySelector(arguments[0]).getBoundingClientRect().top", selector)


def test_three_wrong_codes_wait_and_count_down(session, browsers, build):
    """WAIT: one line counts it down, in a place kept for it from the start
    (the keypad never moves); the console's newest line in the window;
    screenshots at a desktop's and a phone's size during it."""
    panel = session(PD)
    page = Page(browsers(), panel.url)
    ready(panel, PD)
    page.tap("1234L")
    page.wait_door("LOCKED")
    keypad = top(page, ".keypad")
    page.tap("000011112222")
    wait_until("WAIT", lambda: page.display() == "WAIT")
    wait_until("the countdown", lambda: "takes keys again in" in page.text("status"))
    assert top(page, ".keypad") == keypad, "the keypad moved when WAIT began"
    lock = page.browser.find_element(By.CSS_SELECTOR, ".lock").text
    assert len(re.findall(r"\d+ s\b", lock)) == 1, lock  # one line counts down
    # A console line that has just arrived is scrolled into view on the
    # page's next frame: the newest line ends inside the window once it has.
    def newest_line_in_view():
        last_line = page.browser.execute_script(
            "const rows = document.querySelectorAll('#console > div');"
            "return rows.length ? rows[rows.length - 1].getBoundingClientRect().bottom : -1")
        return 0 < last_line <= page.browser.execute_script("return window.innerHeight")
    wait_until("the newest console line in the window", newest_line_in_view)
    page.screenshot(build, "panel-web-wait-desktop.png", 1280, 800)
    page.screenshot(build, "panel-web-wait-phone.png", 390, 844)
    page.browser.set_window_size(1280, 800)
    counted = set()
    started = time.monotonic()

    def countdown_ended():
        match = re.search(r"takes keys again in (\d+) s", page.text("status"))
        if match:
            counted.add(int(match.group(1)))
        return not match and page.display() != "WAIT"

    wait_until("the wait to end", countdown_ended, timeout=PATIENCE + 10)
    assert time.monotonic() - started >= 5, "the wait ended early"
    assert max(counted) >= 7 and min(counted) <= 1, sorted(counted)
    page.wait_door("LOCKED")


# Rows added as the page adds them, its own scroll to the end, and the recent
# texts growing in the same task: the pane shrinks before the scroll's event.
FOLLOWED_SCROLL_THEN_SHRINK = """
const pane = document.getElementById('console');
for (let i = 0; i < 200; i++) {
  const row = document.createElement('div'); row.textContent = 'line ' + i; pane.append(row);
}
pane.scrollTop = pane.scrollHeight;
const recent = document.getElementById('recent');
for (let i = 0; i < arguments[0]; i++) {
  const item = document.createElement('li'); item.textContent = 'text ' + i; recent.append(item);
}
"""


def test_the_console_follows_its_newest_line_until_the_user_scrolls_up(session, browsers):
    panel = session(PD, "--web", "127.0.0.1:%d" % PORT, "--web-only")
    page = Page(browsers(), panel.url)
    pane = page.element("console")

    def at_end():
        return page.browser.execute_script(
            "const p = arguments[0]; return p.scrollTop + p.clientHeight >= p.scrollHeight - 4",
            pane)

    page.browser.execute_script(FOLLOWED_SCROLL_THEN_SHRINK, 8)
    wait_until("the newest line in view after the pane shrank", at_end)
    # The user scrolls up: the page leaves the pane where the user put it.
    page.browser.execute_script("arguments[0].scrollTop = 0", pane)
    time.sleep(0.3)
    page.browser.set_window_size(1280, 760)  # the pane shrinks
    time.sleep(0.3)
    assert page.browser.execute_script("return arguments[0].scrollTop", pane) == 0
    # Back at the end, the page follows again.
    page.browser.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight", pane)
    time.sleep(0.3)
    page.browser.set_window_size(1280, 720)
    wait_until("the newest line in view again", at_end)


def test_enter_and_space_do_not_press_the_last_tapped_key_again(session, browsers):
    panel = session(PD)
    page = Page(browsers(), panel.url)
    ready(panel, PD)
    page.tap("1")
    wait_until("---1", lambda: page.display() == "---1")
    active = page.browser.switch_to.active_element
    assert active.get_attribute("data-key") is None, "the tapped key kept the focus"
    webdriver.ActionChains(page.browser).send_keys("\ue007", " ").perform()  # Enter, Space
    page.browser.find_element(By.TAG_NAME, "body").send_keys("2")
    wait_until("--12", lambda: page.display() == "--12")
    assert page.shown() == ["---1", "--12"], page.shown()


def test_typing_on_the_keyboard_and_a_second_page(session, browsers):
    """Keys typed on the keyboard go like taps; a second page open on the
    same session sees the same display texts in the same order."""
    panel = session(PD)
    first = Page(browsers(), panel.url)
    second = Page(browsers(), panel.url)
    ready(panel, PD)
    first.browser.find_element(By.TAG_NAME, "body").send_keys("1234l")
    first.wait_door("LOCKED")
    second.wait_door("LOCKED")
    wait_until("both pages to show the same", lambda: first.shown() == second.shown())
    assert first.shown()[:4] == ["---1", "--12", "-123", "1234"]
    # A key off the keypad is not sent.
    first.browser.find_element(By.TAG_NAME, "body").send_keys("x")
    first.browser.find_element(By.TAG_NAME, "body").send_keys("7")
    wait_until("---7", lambda: second.display() == "---7")


def test_a_lock_that_ends_shows_the_banner_and_restart_brings_it_back(session, browsers):
    panel = session(PD)
    page = Page(browsers(), panel.url)
    ready(panel, PD)
    assert not page.element("banner").is_displayed()
    old = panel.lock("pdTumblerix")
    old.kill()
    wait_until("the banner", lambda: page.element("banner").is_displayed())
    assert "THE LOCK HAS ENDED" in page.text("banner")
    assert page.text("door") == "door: unknown, the lock has ended"
    # Only what the page can do: it has no q, and its s is the button's.
    body = page.browser.find_element(By.TAG_NAME, "body").text
    assert "q quit" not in body and "q:" not in body, body
    assert re.search(r"\b(SIGKILL|Killed)\b", page.text("end-notice")), page.text("end-notice")
    page.browser.find_element(By.TAG_NAME, "body").send_keys("s")
    wait_until("the banner to go", lambda: not page.element("banner").is_displayed())
    ready(panel, PD)
    old = panel.lock("pdTumblerix")
    old.kill()
    wait_until("the banner", lambda: page.element("banner").is_displayed())
    page.tap("1")
    wait_until("the refusal", lambda: "no key was taken: the lock has ended" in page.text("error"))
    page.browser.find_element(By.ID, "restart").click()
    wait_until("the banner to go", lambda: not page.element("banner").is_displayed())
    ready(panel, PD)
    assert panel.lock("pdTumblerix").pid != old.pid
    page.tap("5")
    wait_until("---5", lambda: page.display() == "---5")
    page.wait_door("OPEN")


def test_an_isolated_session_serves_its_page_here_and_binds_no_port_here(source, build,
                                                                          browsers):
    if os.geteuid() != 0:
        pytest.skip("--isolate makes a network namespace, which needs root")
    panel = Panel([source + "/tools/panel/run-session", "--isolate", build, PD, "--web",
                   "127.0.0.1:%d" % PORT])
    try:
        page = Page(browsers(), panel.url)
        wait_until("the lock to listen",
                   lambda: "Listening for the control panel" in page.text("console"))
        for port in (9000, 9001, 60000, 60001, 60421):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as here:
                here.bind(("127.0.0.1", port))  # the session holds none of them here
        page.tap("1234L")
        page.wait_door("LOCKED")
        assert page.shown()[:4] == ["---1", "--12", "-123", "1234"], page.shown()
    finally:
        panel.stop()


def post(url, body=b"1", headers=None):
    request = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as refusal:
        return refusal.code, refusal.read().decode()


def test_beyond_loopback_every_page_and_key_needs_the_token(session, browsers, build):
    panel = session(PD, "--web", "0.0.0.0:%d" % PORT, "--web-beyond-loopback", "--web-only")
    # Every address printed opens as printed: none is 0.0.0.0.
    printed = re.findall(r"http://\S+", panel.first_line)
    assert "0.0.0.0" not in panel.first_line, panel.first_line
    for url in printed:
        with urllib.request.urlopen(url, timeout=PATIENCE) as answer:
            assert answer.status == 200, url
    match = re.match(r"http://([0-9.]+):%d/\?token=([0-9a-f]{32})$" % PORT, panel.url)
    assert match, panel.url
    token = match.group(2)
    base = "http://%s:%d/" % (match.group(1), PORT)
    browser = browsers()
    for url in (base, base + "?token=" + "0" * 32, base + "?token=" + token[:-1]):
        browser.get(url)
        body = browser.find_element(By.TAG_NAME, "body").text
        assert body.startswith("Refused:") and "token" in body, (url, body)
    page_headers = {"X-Panel-Request": "page"}
    status, text = post(base + "key", headers=page_headers)
    assert status == 403 and "token" in text, (status, text)
    status, text = post(base + "key", headers=dict(page_headers, **{"X-Panel-Token": "x"}))
    assert status == 403, (status, text)
    # With the token: the page, and a key from it, are taken.
    page = Page(browser, base + "?token=" + token)
    page.tap("R")
    wait_until("the key sent", lambda: "keys sent: 1" in page.text("counts"))
    assert page.text("error") == ""
    status, text = post(base + "key", body=b"2",
                        headers=dict(page_headers, **{"X-Panel-Token": token}))
    assert status == 202, (status, text)


# Run in a network namespace of its own that has two addresses beyond
# loopback: the panel names all three, and each opens as printed, whatever
# a terminal takes to be the address (the run of text up to a space).
EVERY_ADDRESS_OPENS = r"""
import re, subprocess, sys, urllib.request
for command in ("ip link set lo up", "ip link add probe0 type bridge",
                "ip addr add 192.0.2.7/24 dev probe0", "ip addr add 198.51.100.7/24 dev probe0",
                "ip link set probe0 up"):
    if subprocess.run(command.split()).returncode != 0:
        sys.exit(77)  # this kernel cannot make the interface
panel = subprocess.Popen([sys.argv[1], "--web", "0.0.0.0:%s" % sys.argv[2],
                          "--web-beyond-loopback", "--web-only"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
line = panel.stdout.readline()
print(line, end="")
for url in re.findall(r"http://\S+", line):
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            print(answer.status, url)
    except Exception as e:
        print("refused", url, e)
panel.terminate()
panel.wait()
"""


def test_every_address_printed_opens_as_printed(build):
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs root, unshare and ip to make a network namespace with addresses")
    run = subprocess.run(["unshare", "-n", sys.executable, "-c", EVERY_ADDRESS_OPENS,
                          build + "/tools/tumblerix-panel", str(PORT)],
                         capture_output=True, text=True, timeout=PATIENCE, env=panel_env())
    if run.returncode == 77:
        pytest.skip("no interface beyond loopback can be made here: " + run.stderr)
    assert run.returncode == 0, run.stderr
    line, *answers = run.stdout.splitlines()
    assert len(answers) == 3 and all(a.startswith("200 ") for a in answers), run.stdout
    assert {re.match(r"200 http://([0-9.]+):", a).group(1) for a in answers} == {
        "192.0.2.7", "198.51.100.7", "127.0.0.1"}, run.stdout


def test_on_loopback_a_page_must_name_the_panel_as_itself(session):
    """A site whose name was pointed at 127.0.0.1 is refused, its page and
    its keys; the panel's own names are taken."""
    session(PD, "--web", "127.0.0.1:%d" % PORT, "--web-only")
    base = "http://127.0.0.1:%d/" % PORT
    rebound = {"Host": "lock.example:%d" % PORT, "X-Panel-Request": "page"}
    status, text = post(base + "key", headers=rebound)
    assert status == 403 and "answers only as 127.0.0.1:%d" % PORT in text, (status, text)
    request = urllib.request.Request(base, headers=rebound)
    with pytest.raises(urllib.error.HTTPError) as refusal:
        urllib.request.urlopen(request, timeout=PATIENCE)
    assert refusal.value.code == 403
    for host in ("127.0.0.1:%d" % PORT, "localhost:%d" % PORT):
        status, text = post(base + "key", headers={"Host": host, "X-Panel-Request": "page"})
        assert status == 202, (host, status, text)


def test_a_display_text_is_never_markup(session, browsers):
    """A text from whatever answers on 9001 is shown as the text it is."""
    panel = session(PD, "--web", "127.0.0.1:%d" % PORT, "--web-only")
    page = Page(browsers(), panel.url)
    for text in (b"<b>X", b"<img src=x onerror=alert(1)>"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(text, ("127.0.0.1", 9001))
        wait_until(text.decode(), lambda: page.display() == text.decode())
        assert page.browser.find_elements(By.CSS_SELECTOR, "[role=status] *") == []
        assert page.browser.find_elements(By.CSS_SELECTOR, "#recent b, #recent img") == []
    assert "<b>X" in page.text("recent")


def test_only_the_locks_texts_are_shown_whatever_port_a_stranger_sends_from(session, browsers):
    """Texts from other addresses of loopback, even from the lock's own
    ports, are not the lock's: not shown, and told in the console."""
    panel = session(PD)
    page = Page(browsers(), panel.url)
    ready(panel, PD)
    for text, sender in ((b"1234", ("127.0.0.2", 9000)), (b"WAIT", ("127.0.0.3", 60000))):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(sender)
            s.sendto(text, ("127.0.0.1", 9001))
    wait_until("the note", lambda: "127.0.0.2:9000, not from the lock" in page.text("console"))
    page.tap("5")
    wait_until("---5", lambda: page.display() == "---5")
    assert page.shown() == ["---5"], page.shown()
    assert "1234" not in page.text("recent") and "WAIT" not in page.text("recent")


def test_a_key_reply_says_how_many_keys_were_taken(session):
    """A hundred requests of 64 keys overfill the panel's queue: each reply
    counts the keys taken, the rest are refused, and every key counted as
    taken is sent or still waits."""
    session(PD, "--web", "127.0.0.1:%d" % PORT, "--web-only")
    base = "http://127.0.0.1:%d/" % PORT
    headers = {"X-Panel-Request": "page"}
    taken = 0
    answers = set()
    for _ in range(100):
        status, text = post(base + "key", body=b"1" * 64, headers=headers)
        match = re.match(r"queued (\d+) of 64 keys", text)
        if status == 202 and match:
            taken += int(match.group(1))
            answers.add("all" if match.group(1) == "64" else "some")
        else:
            assert (status, text.startswith("Refused: no key was taken: 4096 keys already "
                                            "wait")) == (429, True), (status, text)
            answers.add("none")
    assert answers == {"all", "some", "none"}, answers
    assert 4096 <= taken < 6400
    stream = EventStream("")
    state = stream.got + stream.sock.recv(65536)
    stream.close()
    counts = re.search(rb'"keysSent":(\d+),"sendFailures":(\d+),"keysQueued":(\d+)', state)
    assert counts, state[:300]
    # Sent (or tried: no lock listens here) and waiting: every key taken.
    assert sum(int(n) for n in counts.groups()) == taken, (counts.groups(), taken)


def attack_tools(source):
    sys.path.insert(0, os.path.join(source, "bench"))
    import panel_web_attack
    return panel_web_attack


class EventStream:
    """One page's event stream, read as the test waits for what it says."""

    def __init__(self, token):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=PATIENCE)
        self.sock.sendall(("GET /events%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
            "?token=" + token if token else "", PORT)).encode())
        self.got = b""
        self.wait_for(b"event: state")

    def wait_for(self, needle):
        """Waits for `needle` in what came since the last wait."""
        while needle not in self.got:
            data = self.sock.recv(65536)
            assert data, self.got[-300:]
            self.got += data
        self.got = self.got[self.got.index(needle) + len(needle):]

    def close(self):
        self.sock.close()


MEMORY_BOUND_MIB = 64


@pytest.mark.parametrize("beyond", [False, True], ids=["loopback", "beyond-loopback"])
def test_held_connections_and_floods_leave_pages_keys_and_memory_be(beyond, session, source,
                                                                  build):
    """A thousand slow or idle connections and two hundred event streams
    (on loopback from the page's own address): a new page still loads, its
    key still reaches the lock and comes back as a text, the floods are cut
    off with the panel's memory bounded; beyond loopback without the token
    nothing of the attacker's is served and, where the namespace can be
    given addresses beyond loopback, one client address is held to its
    share. `make bench` times the same (bench/panel_web_attack.py)."""
    attack = attack_tools(source)
    attack.raise_descriptors(4096)
    remote = beyond and attack.add_remote_addresses()
    if beyond:
        panel = session(PD, "--web", "0.0.0.0:%d" % PORT, "--web-beyond-loopback", "--web-only",
                        "--run", build + "/standalone/Tumblerix")
        token = re.search(r"token=([0-9a-f]{32})", panel.url).group(1)
        ready(panel, STANDALONE)
    else:
        panel = session(PD)
        token = ""
        ready(panel, PD)
    pid = panel.process.pid
    before = attack.rss_mib(pid)
    attacker = attack.Attacker(PORT, remote)
    crowd = None
    try:
        attacker.hold()
        held = attacker.idle + attacker.slow
        wait_until("the attacker's connections held", lambda: attack.Attacker.alive(held) == len(
            held))
        if beyond:
            assert attack.Attacker.answered(attacker.streams, 403) == len(attacker.streams)
        else:
            assert attack.Attacker.alive(attacker.streams) == len(attacker.streams)

        took = attack.page_load(PORT, token)
        assert took < 0.5, "a new page took %.3f s" % took
        page = EventStream(token)
        start = time.monotonic()
        status, text = attack.request(PORT, "POST", "/key", token, b"1")
        assert (status, text) == (202, "queued 1 of 1 keys\n")
        page.wait_for(b'"text":"---1"')
        took = time.monotonic() - start
        assert took < 5, "a key came back as a text after %.3f s" % took
        page.close()

        peak, sent = attack.floods(PORT, "", pid, remote)
        assert all(mib < 16 for mib in sent.values()), sent
        # A sanitizer's shadow grows with what the panel touches, several
        # times over: there the bound is on the growth, and looser. A body
        # or headers kept whole would still pass it by hundreds of MiB.
        sanitized = any(os.environ.get(v) for v in ("TSAN_OPTIONS", "ASAN_OPTIONS"))
        bound = before + 3 * MEMORY_BOUND_MIB if sanitized else MEMORY_BOUND_MIB
        assert peak < bound, "the panel took %.1f MiB (%.1f before)" % (peak, before)

        if remote:
            # One address beyond loopback gets its share of connections.
            crowd = [socket.create_connection((attack.REMOTE % 1, PORT), source_address=(
                attack.REMOTE % 200, 0)) for _ in range(100)]
            for c in crowd:
                c.setblocking(False)
            wait_until("the crowd's share", lambda: attack.Attacker.alive(crowd) <= 64)
            assert attack.Attacker.alive(crowd) == 64

        if not beyond:
            # The slow heads run out of time (10 s for a whole request);
            # the streams, which have their request, stay.
            wait_until("the slow heads closed",
                       lambda: attack.Attacker.alive(attacker.slow + attacker.idle) == 0)
            assert attack.Attacker.alive(attacker.streams) == len(attacker.streams)
        assert attack.page_load(PORT, token) < 0.5
    finally:
        attacker.close()
        for c in crowd or []:
            c.close()


@pytest.mark.parametrize("args, says", [
    (["--web", "0.0.0.0:8080"], "add --web-beyond-loopback"),
    (["--web", "10.1.2.3:8080", "--web-only"], "listens beyond loopback"),
    (["--web-only"], "need --web ADDRESS:PORT"),
    (["--web-beyond-loopback"], "need --web ADDRESS:PORT"),
    (["--web", "lock:8080"], "is not an IPv4 address"),
    (["--web", "127.0.0.1:99999"], "is not a port"),
    (["--web", "127.0.0.1:8080", "--keys", "1"], "not with --keys"),
    (["--isolate", "--keys", "1"], "not with --keys"),
])
def test_web_options_are_refused_with_a_reason(args, says, build):
    run = subprocess.run([build + "/tools/tumblerix-panel", *args], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 2 and says in run.stderr, (run.returncode, run.stderr)


def test_the_terminal_and_the_page_show_one_session(build, browsers):
    """--web beside the terminal panel: keys from either view go to the one
    lock through the one session, and each view shows what the other did."""
    screen = pytest.importorskip(
        "panel_screen_test", reason="the terminal's side needs the screen tests' emulator")
    terminal = screen.Session([build + "/tools/tumblerix-panel", "--web",
                               "127.0.0.1:%d" % PORT, "--run", build + "/standalone/Tumblerix"],
                              100, 32, env={"TSAN_OPTIONS": panel_env()["TSAN_OPTIONS"]}
                              if "TSAN_OPTIONS" in os.environ else None)
    try:
        terminal.wait_for("web view: http://127.0.0.1:%d/" % PORT)
        terminal.wait_for("The door is OPEN...")
        page = Page(browsers(), "http://127.0.0.1:%d/" % PORT)

        def both(what, check):
            # The terminal is read meanwhile, so that the panel never waits
            # on a full terminal.
            wait_until(what, lambda: terminal.pump(0.02) and check())

        page.tap("12")
        terminal.wait_for("display: --12")
        terminal.send("34L")
        both("the page's door", lambda: page.text("door") == "door: LOCKED")
        terminal.wait_for("door: LOCKED")
        shown = page.shown()
        assert shown[:5] == ["---1", "--12", "-123", "1234", "----"], shown
        assert "Tumblerix" in page.text("console")
        assert terminal.quit() == 0
    finally:
        terminal.kill()
