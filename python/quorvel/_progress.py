"""A batch's progress: a bar on standard error, a caller's callback, or nothing."""
from __future__ import annotations

import sys


class Report:
    def __init__(self, total, callback=None, bar=None):
        self.total, self.done, self.callback, self.bar = total, 0, callback, bar

    def tick(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.callback is not None:
            self.callback(self.done, self.total)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def progress_report(progress, total):
    """The report that `evaluate_many(progress=...)` asks for."""
    if progress is False:
        return Report(total)
    if progress is None or progress is True:
        if progress is None and not _stderr_is_terminal():
            return Report(total)
        from tqdm import tqdm  # a dependency of the package; imported only when a bar is drawn

        return Report(total, bar=tqdm(total=total, unit="eval", file=sys.stderr, dynamic_ncols=True))
    if callable(progress):
        return Report(total, callback=progress)
    raise TypeError(f"progress must be None, True, False or a callable taking (done, total), not {progress!r}")


def _stderr_is_terminal():
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False
