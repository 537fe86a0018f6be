"""One evaluation of a batch, where it runs, and its result on the way back to the caller."""
from __future__ import annotations

import threading

from quorvel._portable import portable

# numpy's legacy generator is one per process, and a Dask worker runs tasks on several threads:
# the seed and the draws of one evaluation must not interleave with another's.
_random_lock = threading.Lock()


def evaluate_one(request, seed):
    """One evaluation as the serial loop runs it; a failure is returned, not raised."""
    import numpy

    import quorvel

    with _random_lock:
        try:
            numpy.random.seed(seed)
            result = quorvel.cleanmain(request)  # looked up at each call, as the serial loop does
        except Exception as exc:
            return portable(exc)
    return Packed(result) if isinstance(result, dict) else result


class Packed:
    """A result whose tables of floats travel as arrays: one buffer to copy instead of a float
    object per sample, which made the caller's end the bottleneck of a large batch."""

    TABLES = ("error_data", "test_data")

    def __init__(self, result):
        import numpy

        self.result, self.tables = result, {}
        for key in self.TABLES:
            rows = result.get(key)
            if (isinstance(rows, list) and rows and all(type(r) is list for r in rows)
                    and len({len(r) for r in rows}) == 1
                    and all(set(map(type, r)) <= {float} for r in rows)):
                self.tables[key] = numpy.array(rows, dtype=numpy.float64)
                result[key] = None  # keeps the key's place in the result

    def unpack(self):
        for key, table in self.tables.items():
            self.result[key] = table.tolist()  # the same floats, bit for bit
        return self.result


def unpacked(entry):
    """The entry as the caller gets it: a result's tables back as lists."""
    return entry.unpack() if isinstance(entry, Packed) else entry
