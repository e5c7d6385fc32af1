"""Network faults from inside a test, for programs run under `quarvelix run`.

    import quarvelix

    with quarvelix.faults("--latency 100ms", target="port=5432"):
        ...  # this thread's calls to port 5432 are 100 ms slower; after the block, not

Options are those of `quarvelix set` in its syntax ("--latency 100ms --loss 1%"). Only
the settings given change: a thread without a policy of its own starts from the run's
(the process-wide default). Targets given replace the old ones for that scope.

Scopes: "thread" (the calling thread, or `thread=`, a threading.Thread or a kernel thread
id) and "process" (the default, followed by every thread without a policy of its own, in
this process and in the other processes of the same run).
"""

import contextlib
import functools
import inspect
import shlex
import threading

from . import _library
from ._library import QuarvelixError, Unavailable, UsageError

__all__ = [
    "QuarvelixError",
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


def _where(scope, thread):
    """The C scope and thread id for a scope name and an optional thread."""
    if scope == "process":
        if thread is not None:
            raise ValueError("thread= goes with scope='thread' only")
        return _library.SCOPE_PROCESS, 0
    if scope != "thread":
        raise ValueError("scope is 'thread' or 'process', not %r" % (scope,))
    if thread is None:
        return _library.SCOPE_THREAD, threading.get_native_id()
    tid = thread.native_id if isinstance(thread, threading.Thread) else int(thread)
    if not tid:
        raise ValueError("the thread has not started: it has no thread id yet")
    return _library.SCOPE_THREAD, tid


def _options(options, target):
    """Options and targets together: one text when the options are text (a target is
    quoted as one word), else a list of words."""
    if target is None:
        targets = []
    elif isinstance(target, str):
        targets = [target]
    else:
        targets = list(target)
    if isinstance(options, str):
        return options + "".join(" --target " + shlex.quote(t) for t in targets)
    words = [str(word) for word in options]
    for t in targets:
        words += ["--target", t]
    return words


def apply(options="", *, target=None, scope="thread", thread=None):
    """Changes the scope's policy until it is changed again (see faults() for a block)."""
    _library.control().apply(*_where(scope, thread), _options(options, target))


def clear(*, scope="thread", thread=None):
    """A thread follows the run's policy again; the process's policy has no faults."""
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
    thread runs meanwhile (other asyncio tasks of its loop too); process-scoped blocks
    in several threads at once must end in the reverse order of their starts.
    """

    def __init__(self, options="", *, target=None, scope="thread", thread=None):
        if scope not in ("thread", "process"):
            raise ValueError("scope is 'thread' or 'process', not %r" % (scope,))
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
        self._entered.stack.append((where, saved))
        return self

    def __exit__(self, *exception):
        where, saved = self._entered.stack.pop()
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
