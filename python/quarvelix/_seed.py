"""The seeds of a run: the one asked for (a number, or "last", the previous run's, which
pytest's cache keeps), one chosen at random when none is, and the one the library uses."""

import os
import random
import re

LAST = "last"
CACHE_KEY = "quarvelix/seed"
LARGEST = 2**64 - 1  # the library's and quarvelix run's bound


def parse(text, origin):
    """A seed asked for as text: an int, or LAST. ValueError names the origin."""
    text = text.strip()
    if text == LAST:
        return LAST
    if re.fullmatch("[0-9]{1,20}", text) and int(text) <= LARGEST:
        return int(text)
    raise ValueError('%s: %r is not a seed: a whole number from 0 to %d, or "last"'
                     % (origin, text[:40], LARGEST))


def chosen():
    """A seed for a run that asked for none: short enough to read and type again."""
    return random.SystemRandom().randrange(1, 2**32)


def in_use():
    """The seed the library took from QUARVELIX_SEED, or None when it takes none: unset,
    or a value it would refuse (an optional "+" and decimal digits, below 2**64)."""
    text = os.environ.get("QUARVELIX_SEED")
    if text is None:
        return None
    digits = re.fullmatch(r"\+?0*([0-9]{1,20})", text)
    if digits and int(digits.group(1)) <= LARGEST:
        return int(digits.group(1))
    return None
