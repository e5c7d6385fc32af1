"""The pytest plugin: marker and fixture here, and whole pytest runs (with and without the
library) through pytester, each in a process of its own."""

import socket
import threading

import pytest

import quarvelix
from quarvelix import QuarvelixError
from conftest import run_pytest, timed_get

LATENCY = 0.1


@pytest.mark.quarvelix("--latency 100ms", target="addr=127.0.0.1")
def test_the_marker_delays_the_test_body(http_port):
    assert "--latency 100ms" in quarvelix.show()
    assert timed_get(http_port) >= LATENCY


def test_the_fixture_applies_for_the_rest_of_the_test(quarvelix, http_port):
    quarvelix.apply("--conn-error refused:100%", target="port=%d" % http_port)
    with pytest.raises(ConnectionRefusedError):
        timed_get(http_port)
    quarvelix.apply("--latency 100ms")  # added to the same policy, targets kept
    assert "--conn-error refused\n" in quarvelix.show()
    assert "--target port=%d\n" % http_port in quarvelix.show()
    quarvelix.clear()
    assert timed_get(http_port) < LATENCY


# Run by the inner pytest: a marked test, a fixture test, and a test after them that must
# find nothing left behind. A refused connection shows the faults.
INNER_TESTS = """
import socket
import pytest
import quarvelix

def connect():
    socket.create_connection(("127.0.0.1", {port}), timeout=10).close()

@pytest.mark.quarvelix("--conn-error refused:100%")
def test_marked():
    with pytest.raises(ConnectionRefusedError):
        connect()

def test_fixture(quarvelix):
    quarvelix.apply("--conn-error refused:100%", target="port={port}")
    with pytest.raises(ConnectionRefusedError):
        connect()
    # The counts start with the test; the process's counters hold test_marked's too.
    assert quarvelix.counts["connection_error"] == 1 < quarvelix.counters()["connection_error"]

def test_after_them():
    connect()
"""


def _inner_run(pytester, http_port, *arguments):
    pytester.makepyfile(test_inner=INNER_TESTS.format(port=http_port))
    return run_pytest(pytester, *arguments)


def test_under_the_library_faults_end_with_their_test_and_are_reported(pytester, http_port):
    result = _inner_run(pytester, http_port, "--quarvelix-report")
    result.assert_outcomes(passed=3)
    result.stdout.fnmatch_lines([
        "*quarvelix fault counters*",
        "test_inner.py::test_marked: *connection_error 1*",
        "test_inner.py::test_fixture: *connection_error 1*",
    ])
    assert "test_after_them" not in result.stdout.str().split("quarvelix fault counters")[1]


def test_without_the_library_tests_with_faults_are_skipped_with_the_reason(
        pytester, http_port, outside):
    result = _inner_run(pytester, http_port)
    result.assert_outcomes(passed=1, skipped=2)
    result.stdout.fnmatch_lines([
        "SKIPPED*libquarvelix.so is not loaded*pytest --quarvelix*"])


# ---- Counts: what a test's faults decided, from its start ----------------------------

def _refused(port, times):
    for _ in range(times):
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()


@pytest.fixture
def two_ports():
    """Two listening ports; the faults refuse connections before they reach them."""
    listeners = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
    yield [listener.getsockname()[1] for listener in listeners]
    for listener in listeners:
        listener.close()


# Another thread follows the run's policy: a process scope reaches it, a thread scope not.
@pytest.mark.parametrize("scope, other_thread", [("thread", "connected"), ("process", "refused")])
def test_counts_by_kind_and_by_target(quarvelix, two_ports, scope, other_thread):
    first, second = two_ports
    assert quarvelix.counts["connection_error"] == 0
    targets = ["port=%d" % first, "addr=127.0.0.1,port=%d" % second]
    quarvelix.apply("--conn-error refused:100%", target=targets, scope=scope)
    _refused(first, 3)
    outcome = []

    def connect_second():
        try:
            socket.create_connection(("127.0.0.1", second), timeout=10).close()
            outcome.append("connected")
        except ConnectionRefusedError:
            outcome.append("refused")

    other = threading.Thread(target=connect_second)
    other.start()
    other.join(10)
    assert outcome == [other_thread]
    refused_there = int(other_thread == "refused")
    assert quarvelix.counts["connection_error"] == 3 + refused_there
    assert quarvelix.counts.calls_to(targets[0]) == 3
    assert quarvelix.counts.calls_to(targets[1]) == refused_there
    assert dict(quarvelix.counts) == {**{kind: 0 for kind in quarvelix.counts},
                                      "connection_error": 3 + refused_there}


def test_calls_to_a_target_that_cannot_be_told_apart_is_refused(quarvelix, two_ports):
    first, second = two_ports
    with pytest.raises(KeyError, match="not a target of this test"):
        quarvelix.counts.calls_to("port=%d" % first)
    # Rule 0 of the thread's policy is one target, then another.
    quarvelix.apply("--conn-error refused:100%", target="port=%d" % first)
    quarvelix.apply("--conn-error refused:100%", target="port=%d" % second)
    with pytest.raises(QuarvelixError, match="rule 0 of the same policy was also"):
        quarvelix.counts.calls_to("port=%d" % second)


def test_calls_to_are_unknown_past_the_eight_pairs_the_library_lists(quarvelix, two_ports):
    # Nine threads following the run's policy: nine thread slots with hits on rule 0.
    target = "port=%d" % two_ports[0]
    quarvelix.apply("--conn-error refused:100%", target=target, scope="process")
    threads = [threading.Thread(target=_refused, args=(two_ports[0], 1)) for _ in range(9)]
    for thread in threads:
        thread.start()
        thread.join(10)  # one after the other: each has a thread id of its own
    assert quarvelix.counts["connection_error"] == 9
    with pytest.raises(QuarvelixError, match="more than eight thread and rule pairs"):
        quarvelix.counts.calls_to(target)


# ---- The ini file's keys, the command line winning -------------------------------------

# The default target reaches the marker's and the fixture's faults that name none: the
# listener on {refused} is refused, the HTTP server's port not.
DEFAULT_TARGET_TESTS = """
import socket
import pytest

def connect(port):
    socket.create_connection(("127.0.0.1", port), timeout=10).close()

@pytest.mark.quarvelix("--conn-error refused:100%")
def test_marker():
    with pytest.raises(ConnectionRefusedError):
        connect({refused})
    connect({open})

def test_fixture(quarvelix):
    quarvelix.apply("--conn-error refused:100%")
    quarvelix.apply("--latency 1ms")  # a later change keeps the targets
    with pytest.raises(ConnectionRefusedError):
        connect({refused})
    connect({open})
    assert quarvelix.counts.calls_to("port={refused}") == 1
"""


@pytest.mark.parametrize("where", ["ini", "command line"])
def test_the_ini_files_keys(pytester, http_port, two_ports, outside, where):
    refused, _ = two_ports
    pytester.makepyfile(test_inner=DEFAULT_TARGET_TESTS.format(refused=refused, open=http_port))
    ini = "[pytest]\nquarvelix = true\nquarvelix_report = true\nquarvelix_seed = 4242\n"
    if where == "ini":
        pytester.makeini(ini + "quarvelix_target = port=%d\n" % refused)
        result = run_pytest(pytester)
    else:
        # Each given on the command line, over the ini file's.
        pytester.makeini(ini.replace("true", "false").replace("4242", "1") +
                         "quarvelix_target = port=%d\n" % http_port)
        result = run_pytest(pytester, "--quarvelix", "--quarvelix-report", "--quarvelix-seed",
                            "4242", "--quarvelix-target", "port=%d" % refused)
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines([
        "quarvelix: seed 4242 (reuse with --quarvelix-seed 4242)",
        "*quarvelix fault counters*",
        "test_inner.py::test_marker: connection_error 1",
        "test_inner.py::test_fixture: connection_error 1",
    ])
