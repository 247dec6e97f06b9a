"""pytest's settings for the tools' tests run by ctest (in this folder and
the programs' folders below it): a run in which every
test skipped ends with status 77, which ctest counts as skipped."""

import os

import pytest

SKIPPED = 77


@pytest.fixture(scope="module")
def source():
    """The source tree: TUMBLERIX_SOURCE_DIR, as ctest sets it, or this
    file's checkout."""
    return os.environ.get("TUMBLERIX_SOURCE_DIR",
                          os.path.dirname(os.path.dirname(os.path.dirname(
                              os.path.abspath(__file__)))))


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    ran = sum(len(reporter.stats.get(k, [])) for k in ("passed", "failed", "error"))
    if ran == 0 and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED
