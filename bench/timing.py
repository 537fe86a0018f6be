"""The benchmarks' one timer."""
import time


def best(fn, repeat=3):
    """The shortest of `repeat` runs of fn(), in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def best_alternating(fns, repeat=200, inner=1):
    """The shortest time of each of `fns` (a dict of name: fn) over `repeat` rounds, each round
    calling every fn once in turn (`inner` times, the time divided by it), so that the load of a
    shared machine falls on all of them alike."""
    out = {name: float("inf") for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            t = time.perf_counter()
            for _ in range(inner):
                fn()
            out[name] = min(out[name], (time.perf_counter() - t) / inner)
    return out
