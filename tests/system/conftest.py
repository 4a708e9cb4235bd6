import shutil
import tempfile

import pytest

import cluster


@pytest.fixture(scope="session")
def ca_cache():
    """One cluster CA for every cluster of the run (its 4096-bit key is slow to make)."""
    d = tempfile.mkdtemp(prefix="tarvo-ca-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test item, for fixtures that add diagnostics."""
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def diagnostics_on_failure(request, cl):
    """Prints the cluster's state after a failed test; modules whose "cl" is a Cluster
    take it with pytest.mark.usefixtures."""
    yield
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        print(cl.diagnostics())


def pytest_terminal_summary(terminalreporter):
    if cluster.FIGURES:
        terminalreporter.section("Tarvo end-to-end figures")
        for line in cluster.FIGURES:
            terminalreporter.write_line(line)
