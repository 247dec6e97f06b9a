#!/usr/bin/env python3
"""The Debian package on this machine: installed, tried, purged, installed
and purged again, leaving the machine as it found it.

    package_test.py DEB

Installed, it must show:
- every installed program's --version is "NAME VERSION", VERSION the
  package's;
- the service's system user exists, with no login;
- the units verify cleanly (systemd-analyze verify) and each lock's unit
  scores at most 1.5 (systemd-analyze security --offline=yes);
- every manual page renders without a warning;
- in a network namespace of its own, the installed pdTumblerix, started as
  the service's user with the unit's real-time limit and no capability,
  answers the installed tumblerix-panel --keys 1234L, without falling back
  to normal priority where this machine grants real-time priorities at all;
  traced, it and the installed Tumblerix make no system call that their
  unit's filter refuses;
  the installed capture-session captures it, and the installed tshark
  decodes the capture with the installed plugin, given no -X.
Purged, no file of the package and no unit state is left (the system user
stays, as Debian's packages leave theirs). Installed again, it is the same.

Runs as root on a machine where the package is not installed (CI's); it
refuses to touch an installed one.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ISOLATED = os.path.join(ROOT, "cmake", "isolated")
PACKAGE = "tumblerix"
PROGRAMS = [
    "/usr/sbin/pdTumblerix",
    "/usr/sbin/Tumblerix",
    "/usr/bin/tumblerix-panel",
    "/usr/bin/tumblerix-pf-peer",
    "/usr/bin/tumblerix-monitor",
    "/usr/bin/tumblerix-flood",
    "/usr/libexec/tumblerix/run-session",
    "/usr/libexec/tumblerix/capture-session",
]
LOCK_UNITS = ["tumblerix.service", "tumblerix-standalone.service"]
UNIT_DIR = "/lib/systemd/system"
MAX_EXPOSURE = 1.5
# Where package files and unit state could be left behind.
WATCHED = ["/etc", "/lib/systemd", "/usr", "/var/lib/systemd", "/var/lib/dpkg/info"]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(*command, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 120)
    return subprocess.run(list(command), **kw)


def installed():
    out = run("dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE)
    return out.returncode == 0 and out.stdout == "installed"


def leftovers():
    """Every path below WATCHED whose name mentions the package."""
    out = run("find", *WATCHED, "-xdev", "-iname", f"*{PACKAGE}*")
    return set(out.stdout.split())


def install(deb):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    out = run("apt-get", "install", "-y", "-qq", os.path.abspath(deb), env=env, timeout=600)
    return check(out.returncode == 0 and installed(), "the package installs") or print(
        out.stdout + out.stderr
    )


def purge():
    out = run("dpkg", "--purge", PACKAGE)
    check(out.returncode == 0 and not installed(), "the package purges")
    if out.returncode != 0:
        print(out.stdout + out.stderr)


def versions(version):
    for program in PROGRAMS:
        out = run(program, "--version")
        name = os.path.basename(program)
        check(out.stdout == f"{name} {version}\n", f"{name} --version says {out.stdout.strip()!r}")


def service_user():
    out = run("getent", "passwd", PACKAGE)
    fields = out.stdout.strip().split(":")
    check(len(fields) == 7 and int(fields[2]) < 1000 and fields[6].endswith("nologin"),
          f"the system user {PACKAGE} exists without a login: {out.stdout.strip()!r}")


def units():
    paths = sorted(glob.glob(os.path.join(UNIT_DIR, "tumblerix*.service")))
    check(len(paths) == 3, f"three units in {UNIT_DIR}")
    out = run("systemd-analyze", "verify", *paths)
    check(out.returncode == 0 and out.stdout + out.stderr == "",
          "systemd-analyze verify is clean" + (": " + out.stdout + out.stderr).rstrip())
    for unit in LOCK_UNITS:
        out = run("systemd-analyze", "security", "--offline=yes", "--no-pager",
                  os.path.join(UNIT_DIR, unit))
        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out.stdout)
        check(level is not None and float(level.group(1)) <= MAX_EXPOSURE,
              f"{unit} exposure {level.group(1) if level else '?'} (at most {MAX_EXPOSURE})")


def pages():
    for page in run("dpkg", "-L", PACKAGE).stdout.split():
        if page.startswith("/usr/share/man/") and page.endswith(".gz"):
            out = run("sh", "-c", f"zcat {page} | groff -ww -z -man")
            check(out.returncode == 0 and out.stderr == "",
                  f"{os.path.basename(page)} renders without warnings {out.stderr.strip()}")


def unit_setting(unit, name):
    with open(os.path.join(UNIT_DIR, unit)) as f:
        found = re.search(rf"^{name}=(.*)$", f.read(), flags=re.M)
    return found.group(1).strip() if found else None


# The session in a network namespace of its own: the capture, the lock as
# its user with the unit's limits, the panel's keys, then the decoding.
SESSION = r"""
set -u
/usr/libexec/tumblerix/capture-session "$CAPTURE" 8 >/dev/null 2>&1 & capture=$!
sleep 1
$TRACE prlimit --rtprio="$RTPRIO":"$RTPRIO" setpriv --reuid=tumblerix --regid=tumblerix \
    --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all "$LOCK" >"$CONSOLE" 2>&1 &
started=$!
sleep 0.5
lock=$(pgrep -P $started || echo $started)  # below strace, when traced
/usr/bin/tumblerix-panel --keys 1234L --wait 2
status=$?
echo "policies: $(for t in /proc/$lock/task/*; do chrt -p "${t##*/}" | sed -n 's/.*policy: //p'; done | sort -u | tr '\n' ' ')"
kill $lock
wait $started $capture
exit $status
"""

# The standalone lock the same way, traced, for its system calls.
STANDALONE = r"""
set -u
$TRACE setpriv --reuid=tumblerix --regid=tumblerix --clear-groups --no-new-privs \
    --bounding-set=-all --inh-caps=-all "$LOCK" >"$CONSOLE" 2>&1 &
started=$!
sleep 0.5
lock=$(pgrep -P $started || echo $started)  # below strace, when traced
/usr/bin/tumblerix-panel --keys 1234L1235R --wait 1
status=$?
kill $lock
wait $started
exit $status
"""


def expand(name, seen=None):
    """The system calls of a name or an @group, groups within it expanded."""
    if not name.startswith("@"):
        return {name}
    out = run("systemd-analyze", "syscall-filter", "--no-pager", name).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= expand(word)
    return calls


def unit_filter(unit):
    """The calls a unit's SystemCallFilter= lines allow."""
    with open(os.path.join(UNIT_DIR, unit)) as f:
        lines = re.findall(r"^SystemCallFilter=(.*)$", f.read(), flags=re.M)
    allowed = set()
    for line in lines:
        deny = line.startswith("~")
        calls = set().union(*(expand(w) for w in line.lstrip("~").split()))
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def traced_calls(trace, program):
    """The calls `program` made, from its execve on, in strace -f's output."""
    with open(trace, errors="replace") as f:
        text = f.read()
    start = text.find(f'execve("{program}"')
    names = re.findall(r"^\d+\s+([a-z_0-9]+)\(", text[start:], flags=re.M)
    return set(names) - {"execve"}


def check_calls(unit, program, trace):
    if trace is None:
        return
    used = traced_calls(trace, program)
    refused = sorted(used - unit_filter(unit))
    check(len(used) > 10 and not refused,
          f"{os.path.basename(program)} makes only calls that {unit} allows "
          f"({len(used)} kinds; refused: {', '.join(refused) or 'none'})")


def session(tmp):
    capture = os.path.join(tmp, "session.pcapng")
    console = os.path.join(tmp, "console")
    rtprio = limit = unit_setting("tumblerix.service", "LimitRTPRIO") or "0"
    # Raising the limit takes CAP_SYS_RESOURCE, which some containers'
    # root lacks: there the lock runs with the hard limit it is given.
    granted = run("prlimit", f"--rtprio={rtprio}:{rtprio}", "true").returncode == 0
    if not granted:
        print(f"note: this root cannot raise RLIMIT_RTPRIO to {rtprio}; the lock runs with "
              f"the current limit {run('sh', '-c', 'ulimit -Hr').stdout.strip()}")
        rtprio = run("sh", "-c", "ulimit -Hr").stdout.strip()
    trace = os.path.join(tmp, "trace") if shutil.which("strace") else None
    if trace is None:
        print("skip the system-call check: strace is not installed")
    traced = f"strace -f -qq -o {trace}" if trace else ""
    env = dict(os.environ, CAPTURE=capture, CONSOLE=console, RTPRIO=rtprio, TRACE=traced,
               LOCK="/usr/sbin/pdTumblerix")
    out = run(ISOLATED, "sh", "-c", SESSION, env=env, timeout=60)
    texts = re.findall(r"^\s*[0-9.]+ (\S{4})$", out.stdout, flags=re.M)
    check(out.returncode == 0 and texts[:4] == ["---1", "--12", "-123", "1234"]
          and "----" in texts,
          f"the installed lock, as {PACKAGE} with RLIMIT_RTPRIO {rtprio} (the unit's {limit}), "
          f"answers 1234L: {texts}")
    with open(console, errors="replace") as f:
        lines = f.read()
    check("The door is LOCKED..." in lines, "its console shows the door locking")
    check_calls("tumblerix.service", "/usr/sbin/pdTumblerix", trace)
    # Only where root may use real-time priorities here does the limit
    # have something to grant.
    root_rt = run("chrt", "-f", "1", "true").returncode == 0
    if granted and root_rt:
        check("real-time priorities are not available" not in lines
              and "SCHED_FIFO" in out.stdout,
              f"its threads run under SCHED_FIFO ({out.stdout.splitlines()[-1:]})")
    else:
        print("skip the real-time check: this machine cannot grant the unit's limit")
    env["LOCK"] = "/usr/sbin/Tumblerix"
    out = run(ISOLATED, "sh", "-c", STANDALONE, env=env, timeout=60)
    check(out.returncode == 0 and "1234" in out.stdout, "the installed Tumblerix answers 1234L")
    check_calls("tumblerix-standalone.service", "/usr/sbin/Tumblerix", trace)
    os.chmod(tmp, 0o755)
    # An empty home: no personal plugin folder can supply the dissector.
    home = os.path.join(tmp, "home")
    os.mkdir(home)
    decoded = run("tshark", "-r", capture, "-Y", "lockpanel", "-T", "fields",
                  "-e", "frame.protocols", env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=home))
    check(decoded.returncode == 0 and "lockpanel" in decoded.stdout,
          "the installed tshark decodes the capture with the installed plugin, no -X"
          + ("" if decoded.returncode == 0 else ": " + decoded.stderr.strip()))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    deb = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: installs a package, so it needs root")
        return 77
    if installed():
        print(f"refused: {PACKAGE} is installed on this machine; purge it first", file=sys.stderr)
        return 2
    version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    before = leftovers()
    try:
        rounds(deb, version, before)
    finally:
        # Never left installed: its global Wireshark plugin would clash with
        # the dissector tests' own.
        if installed():
            purge()
    print("result: " + ("every check held" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


def rounds(deb, version, before):
    for round_ in ("first", "again"):
        print(f"-- install ({round_})")
        if not install(deb):
            break
        versions(version)
        service_user()
        units()
        pages()
        with tempfile.TemporaryDirectory() as tmp:
            session(tmp)
        files = set(run("dpkg", "-L", PACKAGE).stdout.split())
        purge()
        left = sorted(p for p in files if os.path.lexists(p) and not os.path.isdir(p))
        check(not left, f"no file of the package is left: {left[:5]}")
        extra = sorted(leftovers() - before)
        check(not extra, f"nothing of the package is left: {extra[:5]}")


if __name__ == "__main__":
    sys.exit(main())
