"""The documents' checker on small documents of its own: what it runs, what it
leaves, and that each problem names its file and line."""
import io
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import docs_check  # noqa: E402


def write(root, path, text):
    full = root / path
    full.parent.mkdir(parents=True, exist_ok=True)
    full.write_text(text)


def run(root, *files, **options):
    out = io.StringIO()
    problems = docs_check.check(str(root), list(files), isolate=False, out=out, **options)
    return problems, out.getvalue()


def test_a_failing_block_is_reported_with_its_file_and_line(tmp_path):
    write(tmp_path, "docs/a.md",
          "# A\n\n```sh\ntrue\n```\n\ntext\n\n```sh\necho before\nfalse\necho never\n```\n")
    problems, out = run(tmp_path, "docs/a.md")
    assert problems == 1
    assert "docs/a.md:9: command block failed (exit status 1)" in out
    assert "before" in out and "never" not in out


def test_only_sh_blocks_run_and_the_marker_keeps_one_from_running(tmp_path):
    write(tmp_path, "README.md",
          "# R\n\n```text\nfalse\n```\n\n```cpp\nfalse\n```\n\n"
          "<!-- docs-check: not run (interactive) -->\n```sh\nfalse\n```\n\n"
          "<!-- docs-check: not run (too far above the fence) -->\n\n```sh\ntouch ran\n```\n")
    problems, out = run(tmp_path, "README.md")
    assert problems == 0, out
    assert "1 command blocks run" in out
    assert (tmp_path / "ran").exists()  # from the root, as written


def test_a_block_that_does_not_end_is_stopped_and_reported(tmp_path):
    write(tmp_path, "README.md", "# R\n\n```sh\nsleep 30 &\nsleep 30\n```\n")
    problems, out = run(tmp_path, "README.md", timeout=0.5)
    assert problems == 1
    assert "README.md:3: command block failed (did not end within 0.5 seconds)" in out


@pytest.mark.parametrize("link, problem", [
    ("[b](b.md)", None),
    ("[b](b.md#the-receive-budget-and-its-pacing)", None),
    ("[b](b.md#a-heading-twice-1)", None),
    ("[b](b.md#code-in-a-heading)", None),
    ("[self](#a)", None),
    ("![p](../pic.png)", None),
    ("[web](https://example.org/nowhere.md)", None),
    ("`[shown](as-code.md)`", None),
    ("[gone](gone.md)", "docs/a.md:3: broken link gone.md: no file docs/gone.md"),
    ("[b](b.md#nowhere)", "docs/a.md:3: broken link b.md#nowhere: no heading #nowhere in docs/b.md"),
    ("[self](#nowhere)", "docs/a.md:3: broken link #nowhere: no heading #nowhere in docs/a.md"),
    ("[p](../pic.png#top)", "docs/a.md:3: broken link ../pic.png#top: pic.png has no headings"),
])
def test_relative_links_and_their_anchors(tmp_path, link, problem):
    write(tmp_path, "pic.png", "")
    write(tmp_path, "docs/b.md",
          "# B\n\n## The receive budget, and its pacing\n\n## A heading twice\n\n"
          "## A heading twice\n\n### `code` in a heading\n\n```sh\n# not a heading\n```\n")
    write(tmp_path, "docs/a.md", "# A\n\n%s\n" % link)
    problems, out = run(tmp_path, "docs/a.md", links_only=True)
    if problem is None:
        assert problems == 0, out
    else:
        assert problems == 1
        assert problem in out


def test_a_link_inside_a_code_block_is_not_checked(tmp_path):
    write(tmp_path, "README.md", "# R\n\n```text\n[gone](gone.md)\n```\n")
    problems, out = run(tmp_path, "README.md", links_only=True)
    assert problems == 0, out


def test_a_missing_document_then_a_missing_heading_are_each_reported(tmp_path):
    write(tmp_path, "README.md", "# R\n\n[later](docs/later.md#later) [gone](docs/gone.md)\n")
    problems, out = run(tmp_path, "README.md", links_only=True)
    assert problems == 2
    assert "README.md:3: broken link docs/gone.md: no file docs/gone.md" in out
    write(tmp_path, "docs/later.md", "# Earlier\n")
    problems, out = run(tmp_path, "README.md", links_only=True)
    assert problems == 2
    assert "no heading #later in docs/later.md" in out
