"""Seeds: printed in the header, the same seed the same decisions, "last" the previous
run's (from pytest's cache), a new one when none is asked for. Inner pytest runs start
outside the library and start themselves again under it."""

import re

import pytest

from conftest import run_pytest

# 100 datagrams sent with a 30% loss on sending: which ones arrive shows every decision.
DROPS = """
import socket

def test_drops(quarvelix):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    port = receiver.getsockname()[1]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quarvelix.apply("--uplink-loss 30%", target="port=%d" % port)
    for i in range(100):
        sender.sendto(b"%d" % i, ("127.0.0.1", port))
    receiver.settimeout(0.5)
    arrived = set()
    try:
        while len(arrived) < 100:
            arrived.add(int(receiver.recv(16)))
    except socket.timeout:
        pass
    assert quarvelix.counts["drop"] == 100 - len(arrived)
    print("decisions:", "".join("." if i in arrived else "x" for i in range(100)))
"""

HEADER = re.compile(r"^quarvelix: seed (\d+) \(reuse with --quarvelix-seed \1\)$", re.M)


def _seed_and_decisions(result):
    result.assert_outcomes(passed=1)
    output = result.stdout.str()
    return int(HEADER.search(output).group(1)), re.search(r"decisions: ([.x]+)", output).group(1)


def test_the_same_seed_makes_the_same_decisions_and_last_reuses_it(pytester, outside):
    pytester.makepyfile(test_drops=DROPS)
    runs = [_seed_and_decisions(run_pytest(pytester, "--quarvelix", "-s", *arguments, cache=True))
            for arguments in (["--quarvelix-seed", "1234"], ["--quarvelix-seed", "last"], [])]
    (seed, decisions), (last_seed, last_decisions), (new_seed, new_decisions) = runs
    assert seed == last_seed == 1234 != new_seed
    assert "x" in decisions and "." in decisions
    assert last_decisions == decisions
    assert new_decisions != decisions  # 100 draws: another seed, other decisions


def test_the_ini_files_seed_and_the_command_lines(pytester, outside):
    pytester.makepyfile(test_drops=DROPS)
    pytester.makeini("[pytest]\nquarvelix_seed = 77\n")
    from_ini, _ = _seed_and_decisions(run_pytest(pytester, "--quarvelix", "-s"))
    given, _ = _seed_and_decisions(run_pytest(pytester, "--quarvelix", "-s",
                                              "--quarvelix-seed", "78"))
    assert (from_ini, given) == (77, 78)


def test_a_seed_the_library_did_not_start_with_is_refused(pytester, monkeypatch):
    # This pytest runs under the library already: an inner one does not start again, and
    # its library has the seed it was started with (or none).
    monkeypatch.setenv("QUARVELIX_SEED", "5")
    pytester.makepyfile(test_nothing="def test_nothing():\n    pass\n")
    result = run_pytest(pytester, "--quarvelix-seed", "6")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*seed 6 was asked for, but pytest runs under a library "
                                 "started with seed 5*"])
    result = run_pytest(pytester, "--quarvelix-seed", "5")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines(["quarvelix: seed 5 (reuse with --quarvelix-seed 5)"])
