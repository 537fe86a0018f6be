"""The stand-in's locks, taken the way the server takes them on the model table.

A lock is on one key value of the table (its id, compared as the collation does) or on the whole
key range (`WHOLE_RANGE`), in one of three modes: shared (S), update (U) or exclusive (X). S goes
with S and U, U with S only, X with nothing. A lock kept for the transaction is released when the
session commits, rolls back or goes; a statement outside a transaction, and a read-committed read,
only waits until it could take the lock. A waiter that would close a cycle of waiters is the
deadlock victim; a wait longer than the session's LOCK_TIMEOUT ends in a time-out.
"""
from __future__ import annotations

import threading
import time
from typing import Callable, Hashable, Iterable

WHOLE_RANGE = ("whole key range",)

_COMPATIBLE = {("S", "S"), ("S", "U"), ("U", "S")}
_STRENGTH = {"S": 0, "U": 1, "X": 2}
# How often a waiter looks whether its client is still there.
_POLL = 0.05


class Deadlock(Exception):
    """The waiter would wait for itself through other waiters."""


class LockTimeout(Exception):
    """The waiter's LOCK_TIMEOUT passed."""


class LockWaitAbandoned(Exception):
    """The waiter's client went away, or the server is stopping."""


def _overlap(a: Hashable, b: Hashable) -> bool:
    return a == b or a is WHOLE_RANGE or b is WHOLE_RANGE


class LockTable:
    """Locks of every session; all calls are made holding `cond`'s lock."""

    def __init__(self, cond: threading.Condition):
        self._cond = cond
        self._held: dict[Hashable, dict[int, str]] = {}
        self._waits_for: dict[int, set[int]] = {}

    def _blockers(self, owner: int, resources: list, mode: str) -> set[int]:
        found = set()
        for res, holders in self._held.items():
            if any(_overlap(res, want) for want in resources):
                found.update(o for o, m in holders.items() if o != owner and (m, mode) not in _COMPATIBLE)
        return found

    def _reaches(self, start: Iterable[int], target: int) -> bool:
        seen, todo = set(), list(start)
        while todo:
            o = todo.pop()
            if o == target:
                return True
            if o not in seen:
                seen.add(o)
                todo.extend(self._waits_for.get(o, ()))
        return False

    def acquire(self, owner: int, resources: Iterable[Hashable], mode: str, keep: bool,
                timeout_ms: int, abandoned: Callable[[], bool]) -> bool:
        """Waits until `owner` may hold `mode` on every resource; True if it had to wait.

        With `keep` the locks stay until `release`; a stronger mode replaces a weaker one.
        """
        resources = list(resources)
        deadline = None if timeout_ms < 0 else time.monotonic() + timeout_ms / 1000
        waited = False
        while True:
            blockers = self._blockers(owner, resources, mode)
            if not blockers:
                break
            if self._reaches(blockers, owner):
                raise Deadlock()
            left = _POLL
            if deadline is not None:
                left = min(left, deadline - time.monotonic())
                if left <= 0:
                    raise LockTimeout()
            waited = True
            self._waits_for[owner] = blockers
            try:
                self._cond.wait(left)
            finally:
                self._waits_for.pop(owner, None)
            if abandoned():
                raise LockWaitAbandoned()
        if keep:
            for res in resources:
                holders = self._held.setdefault(res, {})
                if owner not in holders or _STRENGTH[mode] > _STRENGTH[holders[owner]]:
                    holders[owner] = mode
        return waited

    def release(self, owner: int) -> None:
        """Lets go of everything `owner` keeps and wakes the waiters."""
        for res in [r for r, h in self._held.items() if owner in h]:
            del self._held[res][owner]
            if not self._held[res]:
                del self._held[res]
        self._cond.notify_all()
