"""The pytest plugin: marker and fixture here, and whole pytest runs (with and without the
library) through pytester, each in a process of its own."""

import pytest

import quarvelix
from conftest import timed_get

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

def test_after_them():
    connect()
"""


def _inner_run(pytester, http_port, *arguments):
    pytester.makepyfile(test_inner=INNER_TESTS.format(port=http_port))
    return pytester.runpytest_subprocess("-p", "quarvelix.pytest_plugin", "-p", "no:cacheprovider",
                                         "-rs", *arguments, timeout=60)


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
        pytester, http_port, monkeypatch):
    monkeypatch.delenv("LD_PRELOAD")
    result = _inner_run(pytester, http_port)
    result.assert_outcomes(passed=1, skipped=2)
    result.stdout.fnmatch_lines([
        "SKIPPED*libquarvelix.so is not loaded*quarvelix run -- python3 -m pytest*"])
