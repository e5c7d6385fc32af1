"""Network faults from inside a test, for programs run under the library (`pytest
--quarvelix`, or `quarvelix run`).

    import quarvelix

    with quarvelix.faults("--latency 100ms", target="port=5432"):
        ...  # this thread's calls to port 5432 are 100 ms slower; after the block, not

Options are those of `quarvelix set` in its syntax ("--latency 100ms --loss 1%"). Only
the settings given change: a thread or process without a policy of its own starts from
the one it follows. Targets given replace the old ones for that scope.

Scopes: "thread" (the calling thread, or `thread=`, a threading.Thread or a kernel thread
id), "process" (this process: followed by its threads without a policy of their own; the
other processes of the run, pytest-xdist workers among them, are untouched) and "run"
(the run's default, followed by every process of the run where nothing nearer applies).
"""

import contextlib
import functools
import inspect
import os
import shlex
import threading

from . import _library
from ._library import QuarvelixError, Unavailable, UsageError

__all__ = [
    "QuarvelixError",
    "SCOPES",
    "Unavailable",
    "UsageError",
    "apply",
    "available",
    "clear",
    "counters",
    "faults",
    "show",
    "unavailable_reason",
]


def available():
    """True when this process runs under the library and its region can be changed."""
    return _library.unavailable_reason() is None


def unavailable_reason():
    """None when available(), else why not, with the command to use."""
    return _library.unavailable_reason()


def counters():
    """The library's decision counters in this process so far ("delay", "drop",
    "timeout", "error", "connection_error", "reorder", "duplicate", "nxdomain",
    "rewrite"); an empty dict without the library."""
    return _library.counters()


def _thread_id(thread):
    """The kernel thread id of a started threading.Thread, or of an id given as an int.
    Anything else would reach the C library cut or wrapped to 32 bits."""
    if isinstance(thread, threading.Thread):
        if not thread.native_id:
            raise ValueError("the thread has not started: it has no thread id yet")
        return thread.native_id
    if isinstance(thread, bool) or not isinstance(thread, int):
        raise UsageError("thread= is a threading.Thread or a kernel thread id (an int), not %r"
                         % (thread,))
    if not 0 < thread < 2**32:
        raise UsageError("thread id %d is out of range (1 to %d)" % (thread, 2**32 - 1))
    return thread


# The scope names every call takes, and the library's scope each reaches: the one place
# that knows them.
SCOPES = {
    "thread": _library.SCOPE_THREAD,
    "process": _library.SCOPE_PROCESS,
    "run": _library.SCOPE_RUN,
}


def _check_scope(scope):
    """Refuses a scope name that SCOPES does not have."""
    if scope not in SCOPES:
        raise ValueError("scope is one of %s, not %r"
                         % (", ".join(repr(name) for name in SCOPES), scope))


def _where(scope, thread):
    """The C scope and thread id for a scope name and an optional thread."""
    _check_scope(scope)
    if SCOPES[scope] != _library.SCOPE_THREAD:
        if thread is not None:
            raise ValueError("thread= goes with scope='thread' only")
        return SCOPES[scope], 0
    if thread is None:
        return _library.SCOPE_THREAD, threading.get_native_id()
    return _library.SCOPE_THREAD, _thread_id(thread)


def _without_nul(text, what):
    """`text`, refused when it holds a NUL: the C library would read it only up to there,
    and a value cut short says less than it seems to (a target would widen)."""
    if "\0" in text:
        raise UsageError("a NUL byte in the %s: %r" % (what, text[:40]))
    return text


def _targets(target):
    """`target` (None, a text or a list of texts) as a list of texts."""
    if target is None:
        return []
    if isinstance(target, str):
        return [target]
    return list(target)


def _options(options, target):
    """Options and targets together: one text when the options are text (a target is
    quoted as one word), else a list of words."""
    targets = [_without_nul(t, "target") for t in _targets(target)]
    if isinstance(options, str):
        return (_without_nul(options, "options") +
                "".join(" --target " + shlex.quote(t) for t in targets))
    words = [_without_nul(str(word), "options") for word in options]
    for t in targets:
        words += ["--target", t]
    return words


def apply(options="", *, target=None, scope="thread", thread=None):
    """Changes the scope's policy until it is changed again (see faults() for a block)."""
    _library.control().apply(*_where(scope, thread), _options(options, target))


def clear(*, scope="thread", thread=None):
    """A thread follows its process's policy again, a process the run's; the run's
    policy has no faults."""
    _library.control().clear(*_where(scope, thread))


def show(*, scope="thread", thread=None):
    """The scope's policy as `quarvelix show` prints it."""
    return _library.control().show(*_where(scope, thread))


class faults(contextlib.ContextDecorator):
    """Faults for a block, or for every call of a decorated function (async ones too).

    On entry the scope's policy is saved and the options applied; on exit, exception or
    not, the saved policy is put back exactly. Blocks nest. Raises Unavailable when the
    process does not run under the library, UsageError for options quarvelix set would
    refuse (nothing is changed then). A thread-scoped block reaches everything its
    thread runs meanwhile (other asyncio tasks of its loop too); process- or run-scoped
    blocks in several threads at once must end in the reverse order of their starts. A forked
    child that leaves the block puts nothing back: the block is its parent's.
    """

    def __init__(self, options="", *, target=None, scope="thread", thread=None):
        _check_scope(scope)
        self._options = _options(options, target)
        self._scope = scope
        self._thread = thread
        self._entered = threading.local()  # per thread: the saved policies, innermost last

    def __enter__(self):
        control = _library.control()
        where = _where(self._scope, self._thread)
        saved = control.save(*where)
        control.apply(*where, self._options)
        if not hasattr(self._entered, "stack"):
            self._entered.stack = []
        self._entered.stack.append((where, saved, os.getpid()))
        return self

    def __exit__(self, *exception):
        where, saved, entered_in = self._entered.stack.pop()
        # A forked child that leaves the block (sys.exit() in it) shares the region with
        # its parent, which is still inside: putting the policy back would end the
        # parent's faults. Only the process that entered the block restores it.
        if os.getpid() == entered_in:
            _library.control().restore(*where, saved)
        return False

    def __call__(self, function):
        if inspect.iscoroutinefunction(function):
            @functools.wraps(function)
            async def wrapper(*args, **kwargs):
                with self._recreate_cm():
                    return await function(*args, **kwargs)
            return wrapper
        return super().__call__(function)
