"""Every tool and script of a session says what it takes: --help exits 0
and describes each option of its synopsis again below it, --version exits 0
with the tree's version, and a bad option exits 2. Run by pytest:

    TUMBLERIX_SOURCE_DIR=. TUMBLERIX_BUILD_DIR=build/release \\
        python3 -m pytest tests/tools/tool_help_test.py
"""
import os
import re
import subprocess

import pytest

# The programs, as built or as they sit in the tree.
TOOLS = [("build", "tools/tumblerix-panel"), ("build", "tools/tumblerix-pf-peer"),
         ("build", "tools/tumblerix-monitor"), ("build", "tools/tumblerix-flood"),
         ("source", "tools/panel/run-session"), ("source", "tools/wireshark/capture-session")]


def tree_version(source):
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        return re.search(r"^project\(\S+ VERSION ([0-9.]+)", f.read(), re.M).group(1)


@pytest.fixture
def path(request, source):
    where, name = request.param
    if where == "build":
        build = os.environ.get("TUMBLERIX_BUILD_DIR")
        if not build:
            pytest.skip("TUMBLERIX_BUILD_DIR names no build")
        return os.path.join(build, name)
    return os.path.join(source, name)


def run(path, *args):
    return subprocess.run([path, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)


@pytest.mark.parametrize("path", TOOLS, indirect=True, ids=[t[1] for t in TOOLS])
def test_help_describes_every_option_and_version_names_the_tree(path, source):
    name = os.path.basename(path)
    helped = run(path, "--help")
    assert helped.returncode == 0, (helped.returncode, helped.stderr)
    text = helped.stdout
    lines = text.splitlines()
    # The synopsis: the lines from the first that names the program up to
    # the first that does not continue it.
    start = next(i for i, l in enumerate(lines) if name in l)
    end = start + 1
    while end < len(lines) and (lines[end].startswith(" " * 8) or name in lines[end]):
        end += 1
    synopsis = " ".join(lines[start:end])
    body = "\n".join(lines[end:])
    options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", synopsis)) - {"--help", "--version"}
    assert options, synopsis
    missing = sorted(o for o in options if not re.search(r"(?<![\w-])%s\b" % re.escape(o), body))
    assert not missing, "options with no description: %s\n%s" % (missing, text)
    assert "--version" in text
    versioned = run(path, "--version")
    assert versioned.returncode == 0, (versioned.returncode, versioned.stderr)
    assert versioned.stdout == "%s %s\n" % (name, tree_version(source)), versioned.stdout
    refused = run(path, "--no-such-option")
    assert refused.returncode == 2 and refused.stderr, (refused.returncode, refused.stderr)
