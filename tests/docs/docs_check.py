#!/usr/bin/env python3
"""Checks that the documents say what is true: every command block runs and
every relative link lands.

Usage, from the repository root with build/release built:
    python3 tests/docs/docs_check.py [--timeout SECONDS] [--links-only]
                                     [--no-namespace] [FILE.md ...]
Without files it reads README.md and docs/*.md (whichever exist).

The documents' convention:
- A fenced block whose info string is `sh` is a command block. It is run as
  written by `sh -e`, from the repository root, inside a network namespace of
  its own (cmake/isolated), one block at a time, each within the time-out; it
  must exit 0.
- A command block whose fence is directly preceded by the line
  `<!-- docs-check: not run (REASON) -->` is shown only (long-running or
  interactive commands).
- Every other fenced block (text, cpp, mermaid, ...) is never run.
- Every relative Markdown link `[text](path#anchor)`, image included, must
  name a file that exists and, for a Markdown file, a heading whose anchor
  (GitHub's rule: lower case, punctuation dropped, spaces to '-', repeats
  numbered -1, -2, ...) is the anchor given.

Each problem is one line `FILE:LINE: what`, the failing block's output
after it; the exit status is 1 when there is any, else 0.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s{0,3})(`{3,}|~{3,})\s*([^`\s]*)[^`]*$")
NOT_RUN = re.compile(r"^\s*<!--\s*docs-check:\s*not run\s*\((.+)\)\s*-->\s*$")
# [text](target) and ![alt](target); a target may carry a "title".
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.IGNORECASE)
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


class Block:
    def __init__(self, path, line, language, text, not_run):
        self.path = path
        self.line = line  # of the opening fence, from 1
        self.language = language
        self.text = text
        self.not_run = not_run  # the reason, or None


def parse(path, text):
    """The fenced blocks of a document and its lines outside them, each with
    its line number (from 1)."""
    blocks = []
    prose = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            prose.append((i + 1, lines[i]))
            i += 1
            continue
        marker = opening.group(2)
        language = opening.group(3).lower()
        reason = None
        if i > 0:
            before = NOT_RUN.match(lines[i - 1])
            reason = before.group(1) if before else None
        body = []
        j = i + 1
        closing = re.compile(r"^\s{0,3}" + re.escape(marker[0]) + "{%d,}\\s*$" % len(marker))
        while j < len(lines) and not closing.match(lines[j]):
            body.append(lines[j])
            j += 1
        blocks.append(Block(path, i + 1, language, "\n".join(body) + "\n", reason))
        i = j + 1
    return blocks, prose


def anchor_of(heading):
    """GitHub's anchor of a heading's text."""
    text = INLINE_CODE.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link keeps its text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a document's headings (and HTML anchors) give."""
    found = set()
    seen = {}
    _, prose = parse("", text)
    for _, line in prose:
        for name in HTML_ANCHOR.findall(line):
            found.add(name)
        heading = HEADING.match(line)
        if not heading:
            continue
        anchor = anchor_of(heading.group(2))
        if anchor in seen:
            seen[anchor] += 1
            found.add("%s-%d" % (anchor, seen[anchor]))
        else:
            seen[anchor] = 0
            found.add(anchor)
    return found


def check_links(path, text, root):
    problems = []
    _, prose = parse(path, text)
    here = os.path.dirname(os.path.join(root, path))
    for number, line in prose:
        line = INLINE_CODE.sub("", line)  # a link shown as code is no link
        for target in LINK.findall(line):
            if SCHEME.match(target) or target.startswith("//"):
                continue  # absolute: not ours to check offline
            file_part, _, anchor = target.partition("#")
            destination = os.path.normpath(os.path.join(here, file_part)) if file_part else \
                os.path.join(root, path)
            shown = os.path.relpath(destination, root)
            if not os.path.exists(destination):
                problems.append("%s:%d: broken link %s: no file %s" % (path, number, target, shown))
                continue
            if not anchor:
                continue
            if not destination.endswith(".md") or os.path.isdir(destination):
                problems.append("%s:%d: broken link %s: %s has no headings" %
                                (path, number, target, shown))
                continue
            with open(destination, encoding="utf-8") as document:
                if anchor not in anchors(document.read()):
                    problems.append("%s:%d: broken link %s: no heading #%s in %s" %
                                    (path, number, target, anchor, shown))
    return problems


def run_block(block, root, timeout, isolate):
    """Runs one command block; None when it exits 0, else what went wrong and
    the output."""
    with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as script:
        script.write(block.text)
        name = script.name
    command = ["sh", "-e", name]
    if isolate:
        command = [os.path.join(root, "cmake", "isolated")] + command
    try:
        child = subprocess.Popen(command, cwd=root, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        try:
            output, _ = child.communicate(timeout=timeout)
            status = child.returncode
            what = "exit status %d" % status
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)  # the block and all it started
            output, _ = child.communicate()
            status = None
            what = "did not end within %g seconds" % timeout
    finally:
        os.unlink(name)
    if status == 0:
        return None
    shown = output.decode("utf-8", "replace").rstrip("\n").split("\n")[-20:]
    return "%s:%d: command block failed (%s)\n%s" % (
        block.path, block.line, what, "\n".join("    " + line for line in shown))


def documents(root):
    found = []
    if os.path.exists(os.path.join(root, "README.md")):
        found.append("README.md")
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted("docs/" + f for f in os.listdir(docs) if f.endswith(".md"))
    return found


def check(root, files, timeout=60, links_only=False, isolate=True, out=sys.stdout):
    """Checks the files (relative to root); returns the number of problems."""
    problems = 0
    ran = 0
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as document:
            text = document.read()
        for problem in check_links(path, text, root):
            print(problem, file=out)
            problems += 1
        if links_only:
            continue
        blocks, _ = parse(path, text)
        for block in blocks:
            if block.language != "sh" or block.not_run is not None:
                continue
            failure = run_block(block, root, timeout, isolate)
            ran += 1
            if failure:
                print(failure, file=out)
                problems += 1
    print("docs-check: %d documents, %d command blocks run, %d problems" %
          (len(files), ran, problems), file=out)
    return problems


def main():
    parser = argparse.ArgumentParser(description="Runs the documents' command blocks "
                                     "and checks their relative links.")
    parser.add_argument("files", nargs="*", help="documents (default: README.md, docs/*.md)")
    parser.add_argument("--root", default=".", help="the repository root (default: .)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds per block (60)")
    parser.add_argument("--links-only", action="store_true", help="run no command block")
    parser.add_argument("--no-namespace", action="store_true",
                        help="run the blocks without cmake/isolated")
    options = parser.parse_args()
    root = os.path.abspath(options.root)
    files = [os.path.relpath(os.path.abspath(f), root) for f in options.files] or documents(root)
    return 1 if check(root, files, options.timeout, options.links_only,
                      not options.no_namespace) else 0


if __name__ == "__main__":
    sys.exit(main())
