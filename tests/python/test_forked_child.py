"""A prepared model and a Monitor made before os.fork() work in the child: the worker threads they
keep exist only in the parent, and a child that waited for them would hang. Each child runs under
a watchdog and the parent waits for it with a limit, so that a hang fails the test."""
import gc
import os
import pickle
import select
import signal
import time

import numpy as np
import pytest

import quorvel

CHILD_LIMIT = 60  # seconds: the child's own alarm, and the parent's wait


def history(seed, n, m):
    rng = np.random.default_rng(seed)
    mix = np.random.default_rng(m).standard_normal((3, m))
    return (rng.standard_normal((n, 3)) @ mix + 0.3 * rng.standard_normal((n, m))) * 2.0 + 5.0


def in_forked_child(work):
    """work()'s result, computed in a child made by os.fork(), pickled back through a pipe."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test runner
        code = 1
        try:
            os.close(read_end)
            signal.alarm(CHILD_LIMIT)  # no handler: SIGALRM ends a child stuck even inside the module
            data = pickle.dumps(work())
            with os.fdopen(write_end, "wb") as out:
                out.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    chunks, deadline, whole = [], time.monotonic() + CHILD_LIMIT + 10, False
    try:
        with os.fdopen(read_end, "rb") as pipe:
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([pipe], [], [], left)[0]:
                    pytest.fail(f"the forked child gave no result in {CHILD_LIMIT} s: it hangs")
                chunk = os.read(pipe.fileno(), 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        whole = True
    finally:
        if not whole:  # the test has failed: the child is ended rather than waited for
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)  # once the pipe is closed, the child is exiting
    assert os.waitstatus_to_exitcode(status) == 0
    return pickle.loads(b"".join(chunks))


def as_bytes(result):
    """Every array of a result as (dtype, shape, bytes), lists and dicts as they are, so that == is bitwise."""
    if isinstance(result, dict):
        return {k: as_bytes(v) for k, v in result.items()}
    if isinstance(result, (list, tuple)):
        return [as_bytes(v) for v in result]
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, float):
        return np.float64(result).tobytes()
    return result


@pytest.mark.parametrize("threads", ["2", "3"])
def test_a_forked_child_scores_diagnoses_and_monitors_with_the_parents_prepared_model(threads, monkeypatch):
    monkeypatch.setenv("QUORVEL_THREADS", threads)
    # blocks large enough that score, diagnose and update each take more than one thread
    model = quorvel.fit_model(history(1, 3000, 40), K=3)
    data = history(2, 20000, 40)
    data[::7, 3] += 25.0  # rows that alarm, so that diagnose names variables
    prepared = quorvel.prepare(model)
    # a monitor on the model dict keeps a pool of its own: more of them than the process keeps idle,
    # so that letting them go in the child ends some of the pools made in the parent
    monitors = [quorvel.Monitor(source, t, method=method, alarm_after=2, clear_after=2)
                for source, tests in ((prepared, ("FAI",)), (model, ("T2", "SPE", "FAI")))
                for t in tests for method in ("rbc", "engine")]

    def calls():
        out = [quorvel.score(prepared, data, t) for t in ("T2", "SPE", "FAI")]
        out += [quorvel.diagnose(prepared, data, "FAI", method=m) for m in ("rbc", "engine")]
        for mon in monitors:
            out.append([mon.update(data[a:a + 5000], range(a, a + 5000)) for a in range(0, len(data), 5000)])
            out.append(mon.state())
        return as_bytes(out)

    def calls_then_let_go():
        out = calls()
        # the parent's threads are not here: the pools started their own
        threads = len(os.listdir("/proc/self/task"))
        monitors.clear()
        gc.collect()
        return out, threads

    calls()  # the parent's pools start their threads before the fork
    child, threads_in_child = in_forked_child(calls_then_let_go)
    assert threads_in_child >= 2
    assert child == calls()  # the parent's own copies go on from the same state
    assert in_forked_child(lambda: in_forked_child(calls)) == calls()  # a grandchild too
