"""The two C libraries as ctypes sees them: the preloaded libquarvelix.so (found in the
process, never loaded by us) and libquarvelix-control.so (loaded from beside it)."""

import ctypes
import os
import threading
from typing import NamedTuple

# Statuses and scopes of include/quarvelix/control.h.
OK, USAGE, NO_REGION, BUSY, NO_SPACE, INVALID, INTERNAL, NO_THREAD = range(8)
SCOPE_CALLING_THREAD, SCOPE_THREAD, SCOPE_RUN, SCOPE_PROCESS = 0, 1, 2, 3
SAVED_SIZE = 2104  # QUARVELIX_CONTROL_SAVED_SIZE
ADVANCED_SNAPSHOT_SIZE = 392

PRELOADED_NAME = "libquarvelix.so"
CONTROL_NAME = "libquarvelix-control.so"
HOW_TO_RUN = "pytest --quarvelix ..., or quarvelix run -- python3 -m pytest ..."

# The decision counters of QuarvelixAdvancedMetricsSnapshot, by byte offset.
_COUNTERS = (
    ("delay", 176),
    ("drop", 184),
    ("timeout", 192),
    ("error", 200),
    ("connection_error", 208),
    ("reorder", 216),
    ("duplicate", 224),
    ("nxdomain", 232),
    ("rewrite", 240),
)
# Its rule-hit table: how many entries are used, the entries (rule index, thread slot,
# hits; 16 bytes each) and the hits of those past the first eight.
_RULE_COUNT_AT, _RULES_AT, _RULE_ENTRY_SIZE, _OTHER_RULE_HITS_AT = 248, 256, 16, 384


class QuarvelixError(RuntimeError):
    """The control library could not do what was asked; the text says why."""


class UsageError(QuarvelixError, ValueError):
    """Fault options that quarvelix set would refuse too."""


class Unavailable(QuarvelixError):
    """This process was not started under the library."""


def preloaded_path():
    """The file of the libquarvelix.so mapped into this process, or None."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                fields = line.rstrip("\n").split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5]) == PRELOADED_NAME:
                    return fields[5]
    except OSError:
        pass
    return None


def _preloaded():
    """The process's own symbols, when the preloaded library is among them."""
    process = ctypes.CDLL(None)
    try:
        process.quarvelix_interceptor_is_active
    except AttributeError:
        return None
    return process


class Control:
    """An open region. The C handle is only read after opening, so threads share it."""

    def __init__(self, library, handle):
        self._lib = library
        self._handle = handle

    def _check(self, status):
        if status == OK:
            return
        message = self._lib.quarvelix_control_error().decode("utf-8", "replace")
        if status == USAGE:
            raise UsageError(message)
        raise QuarvelixError(message)

    def apply(self, scope, tid, options):
        """`options` is one text (split as a shell does) or a list of words."""
        if isinstance(options, str):
            self._check(self._lib.quarvelix_control_apply(
                self._handle, scope, tid, options.encode("utf-8")))
            return
        words = [str(word).encode("utf-8") for word in options]
        array = (ctypes.c_char_p * max(len(words), 1))(*words)
        self._check(self._lib.quarvelix_control_apply_words(
            self._handle, scope, tid, array, len(words)))

    def clear(self, scope, tid):
        self._check(self._lib.quarvelix_control_clear(self._handle, scope, tid))

    def show(self, scope, tid):
        length = ctypes.c_size_t(0)
        size = 4096
        while True:
            text = ctypes.create_string_buffer(size)
            status = self._lib.quarvelix_control_show(
                self._handle, scope, tid, text, size, ctypes.byref(length))
            if status == INVALID and length.value >= size:
                size = length.value + 1
                continue
            self._check(status)
            return text.value.decode("utf-8", "replace")

    def save(self, scope, tid):
        saved = ctypes.create_string_buffer(SAVED_SIZE)
        self._check(self._lib.quarvelix_control_save(self._handle, scope, tid, saved))
        return saved

    def restore(self, scope, tid, saved):
        self._check(self._lib.quarvelix_control_restore(self._handle, scope, tid, saved))


def _load_control_library():
    candidates = []
    given = os.environ.get("QUARVELIX_CONTROL_LIBRARY")
    if given:
        candidates.append(given)
    preloaded = preloaded_path()
    if preloaded:
        candidates.append(os.path.join(os.path.dirname(preloaded), CONTROL_NAME))
    candidates.append(CONTROL_NAME)  # the dynamic linker's own search
    failures = []
    for candidate in candidates:
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            failures.append(str(error))
            continue
        _declare(library)
        return library
    raise Unavailable("cannot load %s (%s)" % (CONTROL_NAME, "; ".join(failures)))


def _declare(library):
    handle, u32, text = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p
    signatures = {
        "quarvelix_control_open": [text, ctypes.POINTER(ctypes.c_void_p)],
        "quarvelix_control_close": [handle],
        "quarvelix_control_apply": [handle, u32, u32, text],
        "quarvelix_control_apply_words": [handle, u32, u32, ctypes.POINTER(ctypes.c_char_p),
                                          ctypes.c_size_t],
        "quarvelix_control_clear": [handle, u32, u32],
        "quarvelix_control_show": [handle, u32, u32, ctypes.c_char_p, ctypes.c_size_t,
                                   ctypes.POINTER(ctypes.c_size_t)],
        "quarvelix_control_save": [handle, u32, u32, ctypes.c_void_p],
        "quarvelix_control_restore": [handle, u32, u32, ctypes.c_void_p],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = None if name == "quarvelix_control_close" else ctypes.c_int
    library.quarvelix_control_error.argtypes = []
    library.quarvelix_control_error.restype = ctypes.c_char_p


_lock = threading.Lock()
_state = {}  # "control": Control, or "reason": why there is none; set once


def _open():
    """Fills _state once: a Control, or the reason there is none."""
    with _lock:
        if _state:
            return
        enabled = os.environ.get("QUARVELIX_ENABLED", "")
        if enabled in ("0", "no", "off", "false"):
            _state["reason"] = "QUARVELIX_ENABLED=%s keeps the library from attaching" % enabled
            return
        if _preloaded() is None:
            _state["reason"] = "%s is not loaded in this process" % PRELOADED_NAME
            return
        try:
            library = _load_control_library()
        except Unavailable as error:
            _state["reason"] = str(error)
            return
        handle = ctypes.c_void_p()
        status = library.quarvelix_control_open(None, ctypes.byref(handle))
        if status != OK:
            _state["reason"] = library.quarvelix_control_error().decode("utf-8", "replace")
            return
        _state["control"] = Control(library, handle)


def control():
    """The process's Control; raises Unavailable with the command to use."""
    _open()
    if "control" in _state:
        return _state["control"]
    raise Unavailable("network faults need the quarvelix library in this process (%s): "
                      "start it under the library, e.g. %s" % (_state["reason"], HOW_TO_RUN))


def missing():
    """None when faults can be applied, else only why not."""
    _open()
    return _state.get("reason")


def unavailable_reason():
    """None when faults can be applied, else why not (with the command to use)."""
    try:
        control()
    except Unavailable as error:
        return str(error)
    return None


def slot_of(tid):
    """The thread slot the library keeps kernel thread id `tid`'s policy (and counts its
    rule hits) in: the library's own hashing of thread ids."""
    high = tid >> 16
    return ((((tid ^ high) * 40763) & 0xFFFFFFFF) % 65536) ^ high


class Metrics(NamedTuple):
    """The library's counts at one moment."""
    decisions: dict  # kind -> decisions since the library started
    rule_hits: dict  # (thread slot, rule index) -> calls the rule was picked for
    every_rule_listed: bool  # rule_hits holds every rule hit since the last reset


# The library's metrics are the process's; this package zeroes them (fresh_rule_hits), and
# _carried keeps the decisions counted before, so that counters() never goes back.
# _metrics_lock guards _carried and makes a reading and a reset one step, for one
# snapshot or one reset at a time.
_metrics_lock = threading.Lock()
_carried = {name: 0 for name, _ in _COUNTERS}


def _after_fork_in_child():
    # The library starts a forked child with metrics of its own, empty; the lock may have
    # been held by a thread the child does not have.
    global _metrics_lock
    _metrics_lock = threading.Lock()
    for name in _carried:
        _carried[name] = 0


os.register_at_fork(after_in_child=_after_fork_in_child)


def _library_metrics(process):
    """The library's own snapshot as Metrics, without what _carried holds."""
    snapshot = ctypes.create_string_buffer(ADVANCED_SNAPSHOT_SIZE)
    function = process.quarvelix_advanced_metrics_snapshot
    function.argtypes = [ctypes.c_void_p]
    function.restype = ctypes.c_bool
    if not function(snapshot):
        return None
    raw = snapshot.raw

    def number(at, width):
        return int.from_bytes(raw[at:at + width], "little")

    rule_hits = {}
    for entry in range(min(number(_RULE_COUNT_AT, 4), 8)):
        at = _RULES_AT + entry * _RULE_ENTRY_SIZE
        rule_hits[(number(at + 4, 4), number(at, 4))] = number(at + 8, 8)
    return Metrics({name: number(at, 8) for name, at in _COUNTERS}, rule_hits,
                   number(_OTHER_RULE_HITS_AT, 8) == 0)


def metrics():
    """The library's counts now, or None without the library."""
    process = _preloaded()
    if process is None:
        return None
    with _metrics_lock:
        now = _library_metrics(process)
        if now is None:
            return None
        decisions = {name: count + _carried[name] for name, count in now.decisions.items()}
        return now._replace(decisions=decisions)


def fresh_rule_hits():
    """Zeroes the library's metrics when its rule-hit table lists anything: it lists only
    the eight busiest (thread slot, rule) pairs since its last reset, so the hits that
    follow are all listed only in a table that starts empty. The decisions counted
    before are carried, and counters() goes on from them; those made by other threads
    between the reading and the reset are lost. Returns the counts after, or None."""
    process = _preloaded()
    if process is None:
        return None
    with _metrics_lock:
        before = _library_metrics(process)
        if before is not None and before.rule_hits:
            process.quarvelix_metrics_reset.argtypes = []
            process.quarvelix_metrics_reset.restype = None
            process.quarvelix_metrics_reset()
            for name, count in before.decisions.items():
                _carried[name] += count
    return metrics()


def counters():
    """The preloaded library's decision counters since it started, by kind; an empty
    dict without the library."""
    now = metrics()
    return {} if now is None else now.decisions
