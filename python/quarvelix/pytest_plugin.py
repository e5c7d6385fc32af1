"""pytest plugin: `--quarvelix` (pytest started again under the library), the `quarvelix`
fixture and marker, seeds, counts, and --quarvelix-report.

Loaded by its entry point once the package is installed, or with
`-p quarvelix.pytest_plugin`. Without the library, tests that ask for faults (marker or
fixture) are skipped with the reason.
"""

import contextlib
import os
import weakref

import pytest

import quarvelix as _quarvelix
from . import _counts, _restart, _seed

_RECORD = pytest.StashKey[_counts.RunningTest]()
_FAULTED = pytest.StashKey[bool]()
_REPORT = pytest.StashKey[list]()
_SEED = pytest.StashKey[object]()  # the seed in use, or None

# QUARVELIX_PYTEST's words; the command line wins over it, it over the ini file.
_SWITCH_VARIABLE = "QUARVELIX_PYTEST"
_SWITCH_WORDS = {"1": True, "true": True, "yes": True, "on": True,
                 "0": False, "false": False, "no": False, "off": False}


def pytest_addoption(parser):
    group = parser.getgroup("quarvelix", "network faults (quarvelix)")
    group.addoption("--quarvelix", action="store_true", dest="quarvelix", default=None,
                    help="run pytest under the quarvelix library: it starts itself again "
                         "through quarvelix run (ini: quarvelix; environment: %s=1)"
                         % _SWITCH_VARIABLE)
    group.addoption("--no-quarvelix", action="store_false", dest="quarvelix",
                    help="do not, whatever the ini file or the environment says")
    group.addoption("--quarvelix-seed", dest="quarvelix_seed", metavar="N|last",
                    help="seed the run's fault decisions, or take the previous run's seed "
                         "(ini: quarvelix_seed; default: a new one, printed in the header)")
    group.addoption("--quarvelix-target", dest="quarvelix_target", action="append",
                    metavar="TARGET",
                    help="target of the marker's and the fixture's faults that name none "
                         "(repeatable; ini: quarvelix_target)")
    group.addoption("--quarvelix-report", action="store_true", dest="quarvelix_report",
                    default=None,
                    help="print the fault counts of each test that had faults, at the end "
                         "(ini: quarvelix_report)")
    parser.addini("quarvelix", type="bool", default=False,
                  help="run pytest under the quarvelix library (as --quarvelix)")
    parser.addini("quarvelix_seed", default="",
                  help="seed of the run's fault decisions, or last (as --quarvelix-seed)")
    parser.addini("quarvelix_target", type="args", default=[],
                  help="targets of faults that name none (as --quarvelix-target)")
    parser.addini("quarvelix_report", type="bool", default=False,
                  help="print each faulted test's counts at the end (as --quarvelix-report)")


# ---- Settings: the command line, else the environment (the switch), else the ini file ----

def _switch(config, given):
    """Whether to run under the library; `given` is the command line's value or None."""
    if given is not None:
        return given
    text = os.environ.get(_SWITCH_VARIABLE, "")
    if text:
        if text.lower() not in _SWITCH_WORDS:
            # Quoted as Python does: what the environment holds may be anything.
            raise pytest.UsageError("%s=%r: use 1 or 0 (true/false, yes/no, on/off)"
                                    % (_SWITCH_VARIABLE, text[:40]))
        return _SWITCH_WORDS[text.lower()]
    return config.getini("quarvelix")


def _report(config):
    given = config.getoption("quarvelix_report")
    return config.getini("quarvelix_report") if given is None else given


def _default_targets(config):
    given = config.getoption("quarvelix_target")
    return list(given) if given is not None else list(config.getini("quarvelix_target"))


def _requested_seed(config, given):
    """The seed asked for (--quarvelix-seed, else the ini key), "last" taken from the cache;
    None when none is asked for."""
    origin, text = "--quarvelix-seed", given
    if text is None:
        origin, text = "quarvelix_seed (ini)", config.getini("quarvelix_seed")
    if not text:
        return None
    try:
        seed = _seed.parse(text, origin)
    except ValueError as error:
        raise pytest.UsageError(str(error)) from None
    if seed != _seed.LAST:
        return seed
    cache = _cache(config)
    if cache is None:
        raise pytest.UsageError("%s last: pytest's cache is off (-p no:cacheprovider)" % origin)
    last = cache.get(_seed.CACHE_KEY, None)
    if not isinstance(last, int) or isinstance(last, bool) or not 0 <= last <= _seed.LARGEST:
        raise pytest.UsageError("%s last: pytest's cache holds no earlier run's seed" % origin)
    return last


def _cache(config):
    """pytest's cache, also at start-up, before the cache plugin's configure made
    config.cache (and before the options it reads there are parsed)."""
    if not config.pluginmanager.has_plugin("cacheprovider"):
        return None
    if getattr(config, "cache", None) is not None:
        return config.cache
    from _pytest.cacheprovider import Cache
    return Cache(Cache.cache_dir_from_config(config, _ispytest=True), config, _ispytest=True)


def _in_worker():
    return "PYTEST_XDIST_WORKER" in os.environ


# ---- Start-up: pytest started again under the library -----------------------------

# Before any wrapper of this hook: pytest's capture starts in one, and a process replaced
# while it captures would write into its files. Conftest files, and the test modules they
# import, are read after it.
@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_load_initial_conftests(early_config, parser, args):
    options = early_config.known_args_namespace
    if (_switch(early_config, options.quarvelix) and not _asks_for_help(options)
            and not _in_worker() and _quarvelix._library.missing() is not None):
        _start_under_library(early_config, options)
    yield


def _asks_for_help(options):
    """--help and --version run no test: no need of the library."""
    return getattr(options, "help", False) or getattr(options, "version", False)


# The configurations of the pytest sessions of this process that are configured and not
# yet ended: one there when pytest runs inside another (pytester's in-process runs), which
# a restart would replace.
_sessions = weakref.WeakSet()


def _start_under_library(config, options):
    if _sessions:
        raise pytest.UsageError(
            "--quarvelix: this pytest runs inside another pytest session of the same "
            "process, which starting again would end; run it in a process of its own")
    if _restart.restarted_here():
        raise pytest.UsageError(
            "--quarvelix: pytest was started again through quarvelix run, and still %s"
            % _quarvelix._library.missing())
    command, looked = _restart.find_command()
    if command is None:
        raise pytest.UsageError(
            "--quarvelix: cannot find the quarvelix command that starts pytest under the "
            "library (looked at: %s); install it (make install), put it on PATH or name it "
            "in %s" % ("; ".join(looked), _restart.COMMAND_VARIABLE))
    seed = _requested_seed(config, options.quarvelix_seed)
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None and capture.is_globally_capturing():
        capture.stop_global_capturing()
    try:
        _restart.restart(command, _seed.chosen() if seed is None else seed)
    except OSError as error:
        raise pytest.UsageError("--quarvelix: cannot start %s: %s" % (command, error)) from None


def pytest_unconfigure(config):
    _sessions.discard(config)


def pytest_configure(config):
    _sessions.add(config)
    config.addinivalue_line(
        "markers",
        "quarvelix(options, target=None, scope='thread', thread=None): run the test body "
        "under these faults (options of quarvelix set; scopes: %s); skipped when pytest "
        "does not run under the library (pytest --quarvelix)" % ", ".join(_quarvelix.SCOPES))
    config.stash[_REPORT] = []
    reason = _quarvelix._library.missing()
    if reason is not None:
        if _switch(config, config.getoption("quarvelix")) and not _asks_for_help(config.option):
            raise pytest.UsageError("--quarvelix: " + _why_not_restarted(reason))
        config.stash[_SEED] = None
        return
    config.stash[_SEED] = _seed.in_use()
    if _in_worker():
        return
    _check_seed(config, config.stash[_SEED])
    cache = _cache(config)
    if cache is not None and config.stash[_SEED] is not None:
        cache.set(_seed.CACHE_KEY, config.stash[_SEED])


def _why_not_restarted(reason):
    if _in_worker():
        # Workers on other machines, or started with an environment of their own.
        return ("xdist worker %s does not run under the library (%s): its controller's "
                "environment must reach it" % (os.environ["PYTEST_XDIST_WORKER"], reason))
    # The restart happens before conftest files are read: a plugin loaded from one comes
    # too late for it.
    return ("pytest does not run under the library (%s); load the plugin with "
            "-p quarvelix.pytest_plugin or install the package, not from a conftest file"
            % reason)


def _check_seed(config, in_use):
    """Under a library pytest did not start itself (quarvelix run -- pytest), a seed asked
    for must be the one the run has: the library took it at its start."""
    if _restart.restarted_here():
        return  # the seed asked for is the one the restart gave
    asked = _requested_seed(config, config.getoption("quarvelix_seed"))
    if asked is not None and asked != in_use:
        raise pytest.UsageError(
            "seed %d was asked for, but pytest runs under a library started with %s; give the "
            "seed to quarvelix run --seed, or start pytest with --quarvelix alone"
            % (asked, "no seed" if in_use is None else "seed %d" % in_use))


def pytest_report_header(config):
    if _quarvelix.unavailable_reason() is not None:
        return None
    seed = config.stash[_SEED]
    if seed is None:
        return ("quarvelix: no seed, decisions differ from run to run "
                "(pytest --quarvelix seeds each run)")
    return "quarvelix: seed %d (reuse with --quarvelix-seed %d)" % (seed, seed)


# ---- Each test ---------------------------------------------------------------------

def _skip_without_library():
    reason = _quarvelix.unavailable_reason()
    if reason is not None:
        pytest.skip(reason)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if _quarvelix.available():
        item.stash[_RECORD] = _counts.RunningTest()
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
            stack.enter_context(_marker_faults(item, marker))
        yield


def _marker_faults(item, marker):
    """The marker's faults block, its targets (or the default ones) noted for the counts."""
    kwargs = dict(marker.kwargs)
    if kwargs.get("target") is None:
        kwargs["target"] = _default_targets(item.config) or None
    where = _quarvelix._where(kwargs.get("scope", "thread"), kwargs.get("thread"))
    item.stash[_RECORD].applied(where, _quarvelix._targets(kwargs["target"]))
    return _quarvelix.faults(*marker.args, **kwargs)


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item):
    if not item.stash.get(_FAULTED, False) or not _report(item.config):
        return
    item.config.stash[_REPORT].append((item.nodeid, dict(item.stash[_RECORD].counts())))


def pytest_terminal_summary(terminalreporter, config):
    if not _report(config):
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
    of the test; each scope's policy from before is put back after the test. `counts`
    holds what was decided since the test started."""

    def __init__(self, item):
        self._item = item
        self._record = item.stash[_RECORD]
        self._saved = []  # (where, saved), in the order first changed

    def apply(self, options="", *, target=None, scope="thread", thread=None):
        """Targets default to quarvelix_target on a scope's first change in the test; later
        changes without targets keep the scope's."""
        where = _quarvelix._where(scope, thread)
        control = _quarvelix._library.control()
        first = all(known != where for known, _ in self._saved)
        if first:
            self._saved.append((where, control.save(*where)))
            if target is None:
                target = _default_targets(self._item.config) or None
        control.apply(*where, _quarvelix._options(options, target))
        self._record.applied(where, _quarvelix._targets(target))
        self._item.stash[_FAULTED] = True

    def clear(self):
        """Puts back every scope's policy from before the test now."""
        control = _quarvelix._library.control()
        while self._saved:
            where, saved = self._saved.pop()
            control.restore(*where, saved)

    def show(self, *, scope="thread", thread=None):
        return _quarvelix.show(scope=scope, thread=thread)

    @property
    def counts(self):
        """Decisions by kind since the test started (counts["connection_error"]), and
        counts.calls_to(target) for the marker's and the fixture's targets."""
        return self._record.counts()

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
