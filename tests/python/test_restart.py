"""pytest --quarvelix: an inner pytest, started outside the library as a user starts it,
starts itself again under the library through quarvelix run (QUARVELIX_COMMAND, which the
build sets), or says why it cannot."""

import pytest

from conftest import run_pytest

# A marked test and a fixture test, which run under the library and are skipped outside
# it, and a failing test, whose output and exit status must come through either way.
INNER_TESTS = """
import socket
import pytest
import quarvelix

@pytest.mark.quarvelix("--conn-error refused:100%")
def test_marked():
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", {port}), timeout=10).close()

def test_fixture(quarvelix):
    quarvelix.apply("--latency 1ms")
    assert "--latency 1ms" in quarvelix.show()

def test_fails():
    assert False, "this test fails on purpose"
"""


# Notes, each time it is imported, whether the library is there: the restart comes before
# conftest files and test modules are read, so the process that stops reads none.
CONFTEST = """
import os
import quarvelix

with open(os.environ["IMPORTS"], "a") as imports:
    imports.write("%s\\n" % quarvelix.available())
"""


@pytest.fixture
def inner_tests(pytester, http_port, monkeypatch):
    pytester.makepyfile(test_inner=INNER_TESTS.format(port=http_port))
    pytester.makeconftest(CONFTEST)
    monkeypatch.setenv("IMPORTS", str(pytester.path / "imports"))


# The switch from the command line, the environment (QUARVELIX_PYTEST) and the ini file,
# in that order of precedence.
@pytest.mark.parametrize("arguments, environment, ini, under", [
    (["--quarvelix"], None, None, True),
    ([], "1", None, True),
    ([], None, "true", True),
    ([], None, None, False),
    (["--no-quarvelix"], "1", "true", False),
    (["--quarvelix"], "0", "false", True),
    ([], "off", "true", False),
    ([], "", "true", True),
])
def test_the_switch_starts_pytest_again_under_the_library(
        pytester, inner_tests, outside, monkeypatch, arguments, environment, ini, under):
    if environment is not None:
        monkeypatch.setenv("QUARVELIX_PYTEST", environment)
    if ini is not None:
        pytester.makeini("[pytest]\nquarvelix = %s\n" % ini)
    result = run_pytest(pytester, *arguments)
    if under:
        result.assert_outcomes(passed=2, failed=1)
        result.stdout.fnmatch_lines(["quarvelix: seed *"])
    else:
        result.assert_outcomes(failed=1, skipped=2)
        result.stdout.fnmatch_lines(["SKIPPED*libquarvelix.so is not loaded*pytest --quarvelix*"])
    result.stdout.fnmatch_lines(["*AssertionError: this test fails on purpose"])
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    assert (pytester.path / "imports").read_text().split() == [str(under)]


def _command_that_does_not_preload(pytester):
    """A quarvelix that only runs the program, as a broken installation would."""
    script = pytester.path / "fake-quarvelix"
    script.write_text('#!/bin/sh\nwhile [ "$1" != "--" ]; do shift; done\nshift\nexec "$@"\n')
    script.chmod(0o755)
    return str(script)


# Each refusal names what is wrong; pytest stops before a test runs, with a usage error.
@pytest.mark.parametrize("case", ["command not executable", "no command on PATH",
                                  "command that does not preload", "switch word", "seed"])
def test_what_stops_the_restart_is_said(pytester, inner_tests, outside, monkeypatch, case):
    arguments = ["--quarvelix"]
    if case == "command not executable":
        monkeypatch.setenv("QUARVELIX_COMMAND", str(pytester.path / "missing"))
        expected = ("*cannot find the quarvelix command*"
                    "QUARVELIX_COMMAND='*missing' (not an executable file)*")
    elif case == "no command on PATH":
        monkeypatch.delenv("QUARVELIX_COMMAND", raising=False)
        monkeypatch.setenv("PATH", str(pytester.path))
        expected = "*cannot find the quarvelix command*quarvelix on PATH ('%s')*" % pytester.path
    elif case == "command that does not preload":
        # Started again once, it must not start itself again and again.
        monkeypatch.setenv("QUARVELIX_COMMAND", _command_that_does_not_preload(pytester))
        expected = "*started again through quarvelix run, and still*libquarvelix.so is not loaded*"
    elif case == "switch word":
        arguments = []
        monkeypatch.setenv("QUARVELIX_PYTEST", "maybe")
        expected = "*QUARVELIX_PYTEST='maybe': use 1 or 0*"
    else:
        arguments += ["--quarvelix-seed", "12x"]
        expected = "*--quarvelix-seed: '12x' is not a seed*"
    result = run_pytest(pytester, *arguments)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([expected])


def test_xdist_workers_run_under_the_library(pytester, outside, monkeypatch):
    # Each worker writes what it sees into a file of its own name.
    monkeypatch.setenv("SYNC", str(pytester.path))
    pytester.makepyfile(test_worker="""
        import os
        import quarvelix

        def test_worker():
            worker = os.environ["PYTEST_XDIST_WORKER"]
            with open(os.path.join(os.environ["SYNC"], worker), "w") as seen:
                seen.write("%s %s" % (quarvelix.available(), os.environ.get("QUARVELIX_SEED")))
    """)
    result = run_pytest(pytester, "--quarvelix", "--quarvelix-seed", "31", "-n", "2",
                        "--dist", "each")
    result.assert_outcomes(passed=2)
    assert {name: (pytester.path / name).read_text() for name in ("gw0", "gw1")} == {
        "gw0": "True 31", "gw1": "True 31"}


# Worker gw0 holds a 300 ms latency for its own process while gw1 times round trips to a
# server of its own, five times; files in the test's directory keep them in step.
PROCESS_SCOPE_TESTS = """
import os
import socket
import time

import pytest
import quarvelix

SYNC = os.environ["SYNC"]


def wait_for(name):
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(SYNC, name)):
        assert time.monotonic() < deadline, "the other worker never wrote " + name
        time.sleep(0.01)


def mark(name):
    open(os.path.join(SYNC, name), "w").close()


def round_trip(server):
    start = time.monotonic()
    with socket.create_connection(server.getsockname(), timeout=10) as client:
        peer, _ = server.accept()
        with peer:
            client.sendall(b"x")
            assert peer.recv(1) == b"x"
    return time.monotonic() - start


@pytest.mark.parametrize("turn", range(5))
def test_turn(turn):
    if os.environ["PYTEST_XDIST_WORKER"] == "gw0":
        with quarvelix.faults("--latency 300ms", scope="process"):
            mark("held-%d" % turn)
            wait_for("measured-%d" % turn)
        return
    wait_for("held-%d" % turn)
    with socket.create_server(("127.0.0.1", 0)) as server:
        took = max(round_trip(server) for _ in range(3))
    mark("measured-%d" % turn)
    assert took < 0.3
"""


def test_a_process_scope_under_xdist_stays_in_its_worker(pytester, outside, monkeypatch):
    monkeypatch.setenv("SYNC", str(pytester.path))
    pytester.makepyfile(test_process_scope=PROCESS_SCOPE_TESTS)
    result = run_pytest(pytester, "--quarvelix", "-n", "2", "--dist", "each")
    result.assert_outcomes(passed=10)


def test_a_pytest_inside_another_does_not_replace_the_process(pytester, outside):
    # The inner pytest, outside the library, runs a third in its own process: starting
    # again would end the inner one's session.
    pytester.makepyfile(test_nested="""
        pytest_plugins = ["pytester"]

        def test_nested(pytester):
            pytester.makepyfile(test_empty="def test_empty():\\n    pass\\n")
            result = pytester.runpytest_inprocess("-p", "quarvelix.pytest_plugin", "--quarvelix")
            assert result.ret == 4
            result.stderr.fnmatch_lines(["*inside another pytest session of the same process*"])
    """)
    run_pytest(pytester).assert_outcomes(passed=1)
