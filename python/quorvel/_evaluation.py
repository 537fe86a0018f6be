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
    """A result whose numbers travel as arrays: one buffer per list of floats or table of them
    instead of a float object per sample, which made the caller's end the bottleneck of a
    large batch. Anything else (integer rates, a ragged table, other values) travels as it is."""

    def __init__(self, result):
        self.result, self.arrays = result, {}
        for key, value in result.items():
            array = _float_array(value)
            if array is not None:
                self.arrays[key] = array
                result[key] = None  # keeps the key's place in the result

    def unpack(self):
        for key, array in self.arrays.items():
            self.result[key] = array.tolist()  # the same floats, bit for bit, in lists as they were
        self.arrays = {}
        return self.result


def _float_array(value):
    """`value` as a float64 array when it is a list of floats or a rectangular list of lists of
    floats, so that `tolist()` gives it back exactly; otherwise None."""
    import numpy

    if type(value) is not list or not value:
        return None
    if all(type(v) is float for v in value):
        return numpy.array(value, dtype=numpy.float64)
    if (all(type(r) is list for r in value) and len({len(r) for r in value}) == 1
            and all(set(map(type, r)) <= {float} for r in value)):
        return numpy.array(value, dtype=numpy.float64)
    return None


def unpacked(entry):
    """The entry as the caller gets it: a result's tables back as lists."""
    return entry.unpack() if isinstance(entry, Packed) else entry
