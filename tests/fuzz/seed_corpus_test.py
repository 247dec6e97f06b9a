"""The committed seed corpora are what the seed scripts write: each
fuzz/<name>_seeds.py, run into an empty folder, gives the same files as
fuzz/corpus/<name>_fuzz, byte for byte, no file more and none less. A script
changed without its corpus written again (or a corpus edited by hand) fails
here, naming the files that differ."""
import filecmp
import os
import pathlib
import subprocess
import sys

import pytest

FUZZ = pathlib.Path(os.environ.get("TUMBLERIX_SOURCE_DIR",
                                   pathlib.Path(__file__).resolve().parents[2])) / "fuzz"
SCRIPTS = sorted(FUZZ.glob("*_seeds.py"))


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_every_script_has_a_corpus_and_every_corpus_a_script():
    assert SCRIPTS, f"no seed scripts in {FUZZ}"
    targets = {s.name[:-len("_seeds.py")] + "_fuzz" for s in SCRIPTS}
    corpora = {p.name for p in (FUZZ / "corpus").iterdir() if p.is_dir()}
    assert targets == corpora


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda s: s.name)
def test_script_writes_the_committed_corpus(script, tmp_path):
    committed = FUZZ / "corpus" / (script.name[:-len("_seeds.py")] + "_fuzz")
    written = tmp_path / "corpus"
    run = subprocess.run([sys.executable, str(script), str(written)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    new, old = set(files_below(written)), set(files_below(committed))
    assert {"written only": sorted(new - old), "committed only": sorted(old - new)} == {
        "written only": [], "committed only": []}
    _, differ, errors = filecmp.cmpfiles(written, committed, sorted(old), shallow=False)
    assert {"differ": differ, "unreadable": errors} == {"differ": [], "unreadable": []}
