"""`cmake --install` of the release build: staged under DESTDIR with prefix
/usr, every program, page, unit and document lands where the system looks
for it, and nothing refers to the build or source tree; installed under a
prefix of its own, run-session starts that prefix's lock; the lock's units
score at most 1.5 on systemd-analyze's exposure scale; the shipped firewall
rules are the ones the security document shows and tests.

Environment: BUILD_DIR, SOURCE_DIR, VERSION, and INSTRUMENTED=1 in a
sanitizer's build.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

BUILD = os.environ["BUILD_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
VERSION = os.environ["VERSION"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "docs"))
from doc_blocks import marked_blocks  # noqa: E402

PROGRAMS = {
    "sbin": ["pdTumblerix", "Tumblerix"],
    "bin": ["tumblerix-panel", "tumblerix-pf-peer", "tumblerix-monitor", "tumblerix-flood"],
    "libexec/tumblerix": ["run-session", "capture-session"],
}
UNITS = ["tumblerix.service", "tumblerix-standalone.service", "tumblerix-ports.service"]
MAX_EXPOSURE = 1.5


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(
        ["cmake", "--install", BUILD, "--prefix", prefix],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
        timeout=120,
    )


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("stage"))
    install("/usr", destdir=root)
    return root


def test_every_file_lands_where_the_system_looks(staged):
    usr = os.path.join(staged, "usr")
    for folder, names in PROGRAMS.items():
        for name in names:
            path = os.path.join(usr, folder, name)
            assert os.access(path, os.X_OK), f"{path} is not an installed program"
    for page in ["man8/pdTumblerix.8", "man8/Tumblerix.8", "man1/tumblerix-panel.1",
                 "man1/tumblerix-run-session.1"]:
        assert os.path.isfile(os.path.join(usr, "share/man", page)), page
    for unit in UNITS:
        assert os.path.isfile(os.path.join(usr, "lib/systemd/system", unit)), unit
    assert os.path.isfile(os.path.join(usr, "lib/sysusers.d/tumblerix.conf"))
    for doc in ["README.md", "security.md", "examples/tumblerix-ports.nft"]:
        assert os.path.isfile(os.path.join(usr, "share/doc/tumblerix", doc)), doc


def test_the_plugin_is_where_tshark_loads_global_lua_plugins(staged):
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed")
    folders = subprocess.run(["tshark", "-G", "folders"], capture_output=True, text=True).stdout
    global_lua = re.search(r"Global Lua Plugins:\s*(\S+)", folders).group(1)
    assert os.path.isfile(staged + global_lua + "/tumblerix.lua"), folders


def test_nothing_installed_names_the_build_or_source_tree(staged):
    trees = [os.path.realpath(BUILD), os.path.realpath(SOURCE)]
    # A sanitizer's programs carry the places of their sources for its
    # reports; only their scripts, pages and units are looked at.
    instrumented = os.environ.get("INSTRUMENTED") == "1"
    for folder, _, files in os.walk(staged):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            if instrumented and data.startswith(b"\x7fELF"):
                continue
            for tree in trees:
                assert tree.encode() not in data, f"{path} names {tree}"


def test_the_scripts_and_units_carry_the_installed_places(staged):
    with open(os.path.join(staged, "usr/libexec/tumblerix/run-session")) as f:
        script = f.read()
    assert 'installed_sbin="/usr/sbin"' in script and 'installed_bin="/usr/bin"' in script
    with open(os.path.join(staged, "usr/lib/systemd/system/tumblerix.service")) as f:
        assert "ExecStart=/usr/sbin/pdTumblerix\n" in f.read()
    for name in ["run-session", "capture-session"]:
        out = subprocess.run(
            [os.path.join(staged, "usr/libexec/tumblerix", name), "--version"],
            capture_output=True, text=True, timeout=30,
        )
        assert out.stdout == f"{name} {VERSION}\n", out


@pytest.mark.parametrize("unit", ["tumblerix.service", "tumblerix-standalone.service"])
def test_the_lock_units_exposure_is_low(staged, unit):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    out = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--no-pager", f"--root={staged}",
         os.path.join(staged, "usr/lib/systemd/system", unit)],
        capture_output=True, text=True, timeout=60,
    )
    level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out.stdout)
    assert level, out.stdout + out.stderr
    assert float(level.group(1)) <= MAX_EXPOSURE, out.stdout


def test_the_shipped_rules_are_the_documented_ones():
    _, documented = marked_blocks(os.path.join(SOURCE, "docs/security.md"), "ruleset")[
        "tumblerix-ports"
    ]
    with open(os.path.join(SOURCE, "tools/service/tumblerix-ports.nft")) as f:
        assert f.read() == documented + "\n"


def descendants(pid):
    """Every process below `pid`, by /proc's parent links."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def test_the_installed_run_session_starts_the_installed_lock(tmp_path):
    prefix = str(tmp_path / "prefix")
    install(prefix)
    lock = os.path.join(prefix, "sbin", "Tumblerix")
    session = subprocess.Popen(
        [os.path.join(prefix, "libexec/tumblerix/run-session"), "standalone",
         "--web", "127.0.0.1:0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        started = None
        deadline = time.monotonic() + 20
        while started is None and time.monotonic() < deadline:
            for pid in descendants(session.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == lock:
                        started = pid
                except OSError:
                    pass
            if session.poll() is not None:
                break
            time.sleep(0.1)
        output = b""
        while select.select([session.stdout], [], [], 0)[0]:
            chunk = os.read(session.stdout.fileno(), 4096)
            if not chunk:
                break
            output += chunk
        assert started, f"no {lock} below the session: {output.decode(errors='replace')}"
    finally:
        os.killpg(session.pid, signal.SIGINT)
        try:
            session.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(session.pid, signal.SIGKILL)
            session.wait()
