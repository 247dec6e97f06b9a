"""The manual pages against the programs they describe: every option a
page's synopsis or options name is one the program's --help names, and the
other way round; each page renders without a warning and carries the
project's version.

Environment: MAN_DIR (the pages as the build wrote them), VERSION, and
PAGE_<page>=<program> for each page, the program to ask for --help (dots
and dashes of the page's name as underscores).
"""

import os
import re
import shutil
import subprocess

import pytest

PAGES = {
    key[len("PAGE_"):]: value for key, value in os.environ.items() if key.startswith("PAGE_")
}
MAN_DIR = os.environ.get("MAN_DIR", "")

# An option word: "--name" or "-x", not inside another word ("Ctrl-D",
# "0-9", "pf-peer").
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[A-Za-z])(?![\w-])")


def page_file(key):
    name = re.sub(r"_(\d)$", r".\1", key).replace("_", "-")
    for found in os.listdir(MAN_DIR):
        if found.replace("_", "-").lower() == name.lower():
            return os.path.join(MAN_DIR, found)
    raise AssertionError(f"no page {name} in {MAN_DIR}")


def roff_text(source):
    """The words of roff source, without its escapes and requests."""
    text = source.replace("\\-", "-")
    text = re.sub(r"\\f[BIRP]", "", text)
    text = re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M)
    return text.replace('"', " ")


def page_options(path):
    """The options of a page's SYNOPSIS and OPTIONS sections."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    sections = re.split(r"^\.SH +", source, flags=re.M)
    wanted = [s for s in sections if s.startswith(("SYNOPSIS", "OPTIONS"))]
    assert len(wanted) == 2, f"{path}: a SYNOPSIS and an OPTIONS section"
    return set(OPTION.findall(roff_text("\n".join(wanted))))


def help_options(program):
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"{program} --help exits {result.returncode}"
    return set(OPTION.findall(result.stdout + result.stderr))


def test_the_pages_are_found():
    assert len(PAGES) == 8, sorted(PAGES)


@pytest.mark.parametrize("key", sorted(PAGES))
def test_page_and_help_name_the_same_options(key):
    path = page_file(key)
    in_page, in_help = page_options(path), help_options(PAGES[key])
    only_page, only_help = sorted(in_page - in_help), sorted(in_help - in_page)
    assert not only_page and not only_help, (
        f"{os.path.basename(path)}: only in the page: {', '.join(only_page) or 'none'}; "
        f"only in {os.path.basename(PAGES[key])} --help: {', '.join(only_help) or 'none'}"
    )


@pytest.mark.parametrize("key", sorted(PAGES))
def test_page_renders_without_warnings_and_carries_the_version(key):
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed")
    path = page_file(key)
    result = subprocess.run(
        ["groff", "-ww", "-z", "-man", path], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    with open(path, encoding="utf-8") as f:
        header = f.readline()
    assert f'"Tumblerix {os.environ["VERSION"]}"' in header, header
