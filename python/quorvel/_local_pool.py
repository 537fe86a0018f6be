"""A batch on a local pool of spawned worker processes, each started by `_pool_worker.py`."""
from __future__ import annotations

import concurrent.futures as cf
import contextlib
import multiprocessing
import os
import pathlib
import runpy
import signal
import sys
import threading
import time

from quorvel._evaluation import evaluate_one, unpacked

WORKER_START = str(pathlib.Path(__file__).with_name("_pool_worker.py"))


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _threads_per_worker(processes):
    threads = max(1, cores() // processes)
    # a smaller count the caller chose for the engine still holds
    try:
        own = int(os.environ.get("QUORVEL_THREADS", ""))
    except ValueError:
        own = 0
    return min(threads, own) if own > 0 else threads


def pool(processes):
    """A pool of `processes` fresh workers with the caller's settings."""
    settings = sys.modules.get("config")
    has_clean_ip = settings is not None and hasattr(settings, "_CLEAN_IP")
    worker_globals = {
        "threads": _threads_per_worker(processes),
        "has_clean_ip": has_clean_ip,
        "clean_ip": str(settings._CLEAN_IP) if has_clean_ip else None,
        "parent": os.getpid(),
    }
    # Fresh interpreters, not forks: the caller may hold threads (servers, a Dask client)
    # and locks that a forked child would inherit half-taken.
    return cf.ProcessPoolExecutor(processes, mp_context=multiprocessing.get_context("spawn"),
                                  initializer=runpy.run_path, initargs=(WORKER_START, worker_globals))


def _stop(pool):
    """Cancels what has not started and ends the worker processes at once."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    # Taken now: shutdown(wait=False) forgets the thread, which shutdown(wait=True) would then not join.
    manager = getattr(pool, "_executor_manager_thread", None)
    writer = getattr(getattr(pool, "_result_queue", None), "_writer", None)
    pool.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        if p.is_alive():
            p.terminate()
    for p in processes:
        p.join(5)
        if p.is_alive():
            p.kill()
            p.join()
    _release_manager(manager, writer)
    pool.shutdown(wait=True)


def _release_manager(thread, writer, seconds=10.0):
    """A worker ended in the middle of sending its result leaves the pool's manager thread waiting
    for the rest of that message for ever (this process holds the pipe's other end, so no end of
    file comes), and the interpreter waits for that thread at exit. Zeros written from our end
    complete the message; it fails to unpickle, and the thread takes the pool for broken and ends."""
    if thread is None or writer is None:
        return
    thread.join(0.2)
    if not thread.is_alive():
        return
    try:
        fd = writer.fileno()
        os.set_blocking(fd, False)
    except (OSError, ValueError):
        return
    zeros = bytes(1 << 16)
    deadline = time.monotonic() + seconds
    while thread.is_alive() and time.monotonic() < deadline:
        try:
            os.write(fd, zeros)
        except BlockingIOError:
            pass
        except OSError:
            return
        thread.join(0.01)


@contextlib.contextmanager
def _children_ignore_ctrl_c():
    """Processes started meanwhile ignore SIGINT from their first instruction on (an ignored
    signal stays ignored across exec), so that a Ctrl-C at the terminal, which reaches the
    whole process group, is handled by the caller alone, also while a worker still starts."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def _run_pool(pool, indices, requests, seeds, results, report):
    """Runs the entries `indices`; returns those lost because a worker process died."""
    with _children_ignore_ctrl_c():  # the first submission starts the workers
        futures = {pool.submit(evaluate_one, requests[i], seeds[i]): i for i in indices}
    lost = []
    for future in cf.as_completed(futures):
        i = futures[future]
        exc = future.exception()
        if isinstance(exc, cf.process.BrokenProcessPool):
            lost.append(i)
            continue
        results[i] = exc if exc is not None else unpacked(future.result())
        report.tick()
    return sorted(lost)


def run_locally(requests, seeds, workers, report):
    """The batch's entries, in order, from a pool of at most `workers` processes."""
    results = [None] * len(requests)

    def run(indices, processes, one_at_a_time=False):
        """Runs the entries on a new pool; returns those a dead worker lost."""
        started = pool(processes)
        try:
            if not one_at_a_time:
                lost = _run_pool(started, indices, requests, seeds, results, report)
            else:
                lost = list(indices)
                while lost:
                    i = lost.pop(0)
                    if _run_pool(started, [i], requests, seeds, results, report):
                        results[i] = cf.process.BrokenProcessPool(
                            "the worker process evaluating this request ended abruptly")
                        report.tick()
                        break  # the pool went with its worker
            started.shutdown(wait=True)
        except BaseException:
            _stop(started)
            raise
        return lost

    lost = run(range(len(requests)), min(workers, len(requests))) if requests else []
    # A worker that died took the pool's other running entries with it; they run again.
    # Should a worker die once more, the rest run one at a time, so that an entry that kills
    # its worker is the one marked failed and no other.
    if lost:
        lost = run(lost, min(workers, len(lost)))
    while lost:
        lost = run(lost, 1, one_at_a_time=True)
    return results
