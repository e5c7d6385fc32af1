"""What happened during one test: the decisions of each kind since it started, and the
calls each of its targets was picked for, where the library's counts tell them apart.

The library counts per process; a test's counts are the differences between its start
and the moment they are read."""

from collections.abc import Mapping

from . import _library
from ._library import QuarvelixError

# A target naming a host, a TLS name or an address is one rule in the library; one of
# only a port and a protocol is two (every IPv4 and every IPv6 peer); "default" is the
# default scope's three.
_ONE_RULE_KEYS = ("host=", "sni=", "addr=")
_DEFAULT_SCOPE_RULES = 3


def rules_taken(target):
    """How many of a policy's rules `target` takes, in the order targets are given."""
    if target == "default":
        return _DEFAULT_SCOPE_RULES
    parts = target.split(",")
    return 1 if any(part.startswith(_ONE_RULE_KEYS) for part in parts) else 2


class RunningTest:
    """One test: the library's counts when it started, and the targets its marker and
    fixture gave, in order: ((C scope, thread id), [targets]) for each change."""

    def __init__(self):
        self._start = _library.fresh_rule_hits()
        self._applied = []

    def applied(self, where, targets):
        if targets:
            self._applied.append((where, list(targets)))

    def counts(self):
        return Counts(self._start, _library.metrics(), self._applied)


class Counts(Mapping):
    """Decisions by kind since the test started (the kinds of quarvelix.counters()), and
    calls_to(target)."""

    def __init__(self, start, now, applied):
        self._start = start
        self._now = now
        self._applied = applied
        self._decisions = {kind: count - start.decisions.get(kind, 0)
                           for kind, count in now.decisions.items()}

    def __getitem__(self, kind):
        if kind not in self._decisions:
            raise KeyError("%r is not a decision kind (kinds: %s)"
                           % (kind, ", ".join(self._decisions)))
        return self._decisions[kind]

    def __iter__(self):
        return iter(self._decisions)

    def __len__(self):
        return len(self._decisions)

    def __repr__(self):
        return "Counts(%r)" % (self._decisions,)

    def calls_to(self, target):
        """The calls `target` (as the marker or the fixture gave it) was picked for since
        the test started: connects, sends, receives and lookups its rules matched, faulted
        or not. KeyError when no marker or fixture of the test gave it; QuarvelixError
        when the library's counts cannot tell it apart."""
        positions = {}  # where -> the rule indices `target` took there
        holders = {}  # (where, rule index) -> every target that took it in this test
        for where, targets in self._applied:
            index = 0
            for given in targets:
                taken = range(index, index + rules_taken(given))
                for rule in taken:
                    holders.setdefault((where, rule), set()).add(given)
                if given == target:
                    positions.setdefault(where, set()).update(taken)
                index = taken.stop
        if not positions:
            known = sorted({given for _, targets in self._applied for given in targets})
            raise KeyError("%r is not a target of this test's marker or fixture (its targets: "
                           "%s)" % (target, ", ".join(known) or "none"))
        for (where, rule), given in sorted(holders.items()):
            if rule in positions.get(where, ()) and given != {target}:
                raise QuarvelixError(
                    "the calls to %r are not known: rule %d of the same policy was also %s "
                    "in this test" % (target, rule, " and ".join(sorted(given - {target}))))
        if not (self._start.every_rule_listed and self._now.every_rule_listed):
            raise QuarvelixError(
                "the calls to %r are not known: more than eight thread and rule pairs were "
                "picked since the test started, and the library lists the eight busiest"
                % (target,))
        return sum(self._hits(where, rules) for where, rules in positions.items())

    def _hits(self, where, rules):
        """Hits of `rules` in the slots a scope reaches: a thread's own slot; for the run's
        default, every slot but those of the threads the test gave policies of their own
        (their rules are others)."""
        scope, tid = where
        own_policies = {_library.slot_of(thread) for (kind, thread), _ in self._applied
                        if kind == _library.SCOPE_THREAD}
        total = 0
        for (slot, rule), hits in self._now.rule_hits.items():
            if rule not in rules:
                continue
            if scope == _library.SCOPE_THREAD:
                if slot != _library.slot_of(tid):
                    continue
            elif slot in own_policies:
                continue
            total += hits - self._start.rule_hits.get((slot, rule), 0)
        return total
