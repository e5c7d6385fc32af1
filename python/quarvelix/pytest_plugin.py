"""pytest plugin: the `quarvelix` fixture, the `quarvelix` marker and --quarvelix-report.

Loaded by its entry point once the package is installed, or with
`-p quarvelix.pytest_plugin`. Without the library, tests that ask for faults (marker or
fixture) are skipped with the reason.
"""

import contextlib

import pytest

import quarvelix as _quarvelix

_FAULTED = pytest.StashKey[bool]()
_BEFORE = pytest.StashKey[dict]()
_REPORT = pytest.StashKey[list]()


def pytest_addoption(parser):
    group = parser.getgroup("quarvelix", "network faults (quarvelix)")
    group.addoption("--quarvelix-report", action="store_true", default=False,
                    help="print the fault counters of each test that had faults, at the end")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "quarvelix(options, target=None, scope='thread'): run the test body under these "
        "faults (options of quarvelix set); skipped when not run under quarvelix run")
    config.stash[_REPORT] = []


def _skip_without_library():
    reason = _quarvelix.unavailable_reason()
    if reason is not None:
        pytest.skip(reason)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if item.config.getoption("quarvelix_report"):
        item.stash[_BEFORE] = _quarvelix.counters()
    if item.get_closest_marker("quarvelix") is not None:
        _skip_without_library()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    # Outermost marker (module, then class) first, the test's own last; each restored
    # after the body however it ends.
    markers = list(item.iter_markers("quarvelix"))
    if markers:
        item.stash[_FAULTED] = True
    with contextlib.ExitStack() as stack:
        for marker in reversed(markers):
            stack.enter_context(_quarvelix.faults(*marker.args, **marker.kwargs))
        yield


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item):
    if not item.stash.get(_FAULTED, False) or not item.config.getoption("quarvelix_report"):
        return
    before = item.stash.get(_BEFORE, {})
    after = _quarvelix.counters()
    changes = {name: value - before.get(name, 0) for name, value in after.items()}
    item.config.stash[_REPORT].append((item.nodeid, changes))


def pytest_terminal_summary(terminalreporter, config):
    if not config.getoption("quarvelix_report"):
        return
    terminalreporter.section("quarvelix fault counters")
    rows = config.stash[_REPORT]
    if not rows:
        terminalreporter.write_line("no test had faults")
    for nodeid, changes in rows:
        decided = ", ".join("%s %d" % (name, count) for name, count in changes.items() if count)
        terminalreporter.write_line("%s: %s" % (nodeid, decided or "no fault decided"))


class Faults:
    """What the `quarvelix` fixture gives: apply() changes a scope's policy for the rest
    of the test; each scope's policy from before is put back after the test."""

    def __init__(self, item):
        self._item = item
        self._saved = []  # (where, saved), in the order first changed

    def apply(self, options="", *, target=None, scope="thread", thread=None):
        where = _quarvelix._where(scope, thread)
        control = _quarvelix._library.control()
        if all(known != where for known, _ in self._saved):
            self._saved.append((where, control.save(*where)))
        control.apply(*where, _quarvelix._options(options, target))
        self._item.stash[_FAULTED] = True

    def clear(self):
        """Puts back every scope's policy from before the test now."""
        control = _quarvelix._library.control()
        while self._saved:
            where, saved = self._saved.pop()
            control.restore(*where, saved)

    def show(self, *, scope="thread", thread=None):
        return _quarvelix.show(scope=scope, thread=thread)

    @staticmethod
    def counters():
        return _quarvelix.counters()


@pytest.fixture
def quarvelix(request):
    """Faults for this test: quarvelix.apply("--loss 100%", target="port=5432"). Cleared
    after the test. Skips the test when not run under the library."""
    _skip_without_library()
    faults = Faults(request.node)
    try:
        yield faults
    finally:
        faults.clear()
