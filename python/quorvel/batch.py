"""Many evaluations at once: a local process pool, or tasks on a Dask cluster.

Every evaluation runs as the serial loop would run it, `numpy.random.seed(seed)` and then
`cleanmain(request)`, in a process of its own, so a batch gives the same numbers whatever
the number of workers, the order in which they finish or the engine that runs them.
"""
from __future__ import annotations

import argparse
import asyncio
import concurrent.futures as cf
import contextlib
import json
import multiprocessing
import os
import pathlib
import pickle
import runpy
import signal
import sys
import threading
import uuid
from collections.abc import Mapping

DASK_EXTRA = "pip install 'quorvel[dask]'"
WORKER_START = str(pathlib.Path(__file__).with_name("_pool_worker.py"))

# numpy's legacy generator is one per process, and a Dask worker runs tasks on several threads:
# the seed and the draws of one evaluation must not interleave with another's.
_random_lock = threading.Lock()


def evaluate_many(requests, seeds=None, *, workers=None, client=None, progress=None):
    """Runs `cleanmain` on every request; returns one entry per request, in their order.

    Entry i is the result of `numpy.random.seed(seeds[i]); cleanmain(requests[i])` as a fresh
    process computes it: the result dict, None for a model that is not PCA, or the exception
    instance that evaluation raised. A failed evaluation never stops the others.

    seeds: one seed per request; the default is 0, 1, ..., n - 1.
    workers: size of the local process pool (default: the cores). Each worker gets
        QUORVEL_THREADS so that workers x threads stays within the cores. The workers use the
        calling process's settings: its environment and `config._CLEAN_IP` as they are now.
    client: a `dask.distributed.Client`; every evaluation is then a task on its cluster, and
        the cluster's workers use their own settings (`config`, QUORVEL_DB_*, QUORVEL_HTTP_*).
        A task lost with its worker is run again on another worker. Needs the `dask` extra.
    progress: None shows a progress bar when standard error is a terminal, False never does,
        True always does, and a callable is called with (done, total) as entries complete.

    Ctrl-C cancels the evaluations not yet started, stops the running ones and raises
    KeyboardInterrupt; no worker process of the local pool is left behind.
    """
    if isinstance(requests, (Mapping, str, bytes)):
        raise TypeError("requests must be a sequence of requests (one request: use cleanmain)")
    requests = list(requests)
    n = len(requests)
    seeds = list(range(n)) if seeds is None else list(seeds)
    if len(seeds) != n:
        raise ValueError(f"{len(seeds)} seeds for {n} requests: give one seed per request")
    if client is not None and workers is not None:
        raise ValueError("workers= sizes the local pool; a Dask cluster has the workers it has")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive integer, not {workers!r}")
    report = _progress(progress, n)
    try:
        if client is not None:
            return _run_on_cluster(client, requests, seeds, report)
        return _run_locally(requests, seeds, workers or _cores(), report)
    finally:
        report.close()


def _evaluate_one(request, seed):
    """One evaluation as the serial loop runs it; a failure is returned, not raised."""
    import numpy

    import quorvel

    with _random_lock:
        try:
            numpy.random.seed(seed)
            result = quorvel.cleanmain(request)  # looked up at each call, as the serial loop does
        except Exception as exc:
            return _portable(exc)
    return _Packed(result) if isinstance(result, dict) else result


class _Packed:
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


def _unpacked(entry):
    return entry.unpack() if isinstance(entry, _Packed) else entry


def _portable(exc):
    """The exception as it may leave this process: picklable, and without the password."""
    try:
        data = pickle.dumps(exc)
        pickle.loads(data)
    except Exception:
        exc = RuntimeError(f"{type(exc).__name__}: {exc}")
        data = pickle.dumps(exc)
    secret = os.environ.get("QUORVEL_DB_PASSWORD", "").encode("utf-8", "surrogateescape")
    if secret and secret in data:
        # Messages never carry it by design; should one ever do, it goes out masked.
        exc = _masked(exc, secret.decode("utf-8", "surrogateescape"))
        if secret in pickle.dumps(exc):
            exc = RuntimeError(f"{type(exc).__name__} (its text held the database password and was dropped)")
    return exc


def _masked(exc, secret):
    def mask(value):
        return value.replace(secret, "***") if isinstance(value, str) else value

    exc.args = tuple(mask(a) for a in exc.args)
    for name, value in list(vars(exc).items()):
        setattr(exc, name, mask(value))
    return exc


# ---------------------------------------------------------------- the local pool

def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _threads_per_worker(processes):
    threads = max(1, _cores() // processes)
    # a smaller count the caller chose for the engine still holds
    try:
        own = int(os.environ.get("QUORVEL_THREADS", ""))
    except ValueError:
        own = 0
    return min(threads, own) if own > 0 else threads


def _pool(processes):
    settings = sys.modules.get("config")
    has_clean_ip = settings is not None and hasattr(settings, "_CLEAN_IP")
    worker_globals = {
        "threads": _threads_per_worker(processes),
        "has_clean_ip": has_clean_ip,
        "clean_ip": str(settings._CLEAN_IP) if has_clean_ip else None,
    }
    # Fresh interpreters, not forks: the caller may hold threads (servers, a Dask client)
    # and locks that a forked child would inherit half-taken.
    return cf.ProcessPoolExecutor(processes, mp_context=multiprocessing.get_context("spawn"),
                                  initializer=runpy.run_path, initargs=(WORKER_START, worker_globals))


def _stop(pool):
    """Cancels what has not started and ends the worker processes at once."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for p in processes:
        if p.is_alive():
            p.terminate()
    for p in processes:
        p.join(5)
        if p.is_alive():
            p.kill()
            p.join()
    pool.shutdown(wait=True)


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
        futures = {pool.submit(_evaluate_one, requests[i], seeds[i]): i for i in indices}
    lost = []
    for future in cf.as_completed(futures):
        i = futures[future]
        exc = future.exception()
        if isinstance(exc, cf.process.BrokenProcessPool):
            lost.append(i)
            continue
        results[i] = exc if exc is not None else _unpacked(future.result())
        report.tick()
    return sorted(lost)


def _run_locally(requests, seeds, workers, report):
    results = [None] * len(requests)

    def run(indices, processes, one_at_a_time=False):
        """Runs the entries on a new pool; returns those a dead worker lost."""
        pool = _pool(processes)
        try:
            if not one_at_a_time:
                lost = _run_pool(pool, indices, requests, seeds, results, report)
            else:
                lost = list(indices)
                while lost:
                    i = lost.pop(0)
                    if _run_pool(pool, [i], requests, seeds, results, report):
                        results[i] = cf.process.BrokenProcessPool(
                            "the worker process evaluating this request ended abruptly")
                        report.tick()
                        break  # the pool went with its worker
        except BaseException:
            _stop(pool)
            raise
        pool.shutdown(wait=True)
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


# ---------------------------------------------------------------- a Dask cluster

def _distributed():
    try:
        import distributed
    except ImportError as exc:
        raise ImportError(f"evaluate_many(client=...) runs on Dask, which is not installed: {DASK_EXTRA}") from exc
    return distributed


def _run_on_cluster(client, requests, seeds, report):
    distributed = _distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
    results = [None] * len(requests)
    if not requests:
        return results

    def evaluate(request, seed):
        from quorvel.batch import _evaluate_one

        return _evaluate_one(request, seed)

    # `evaluate` is local, so it travels by value: the scheduler unpickles every task, and
    # importing this package there would need a settings module only the workers have. The
    # task carries the request and its seed; each worker reads its own settings.
    batch = uuid.uuid4().hex
    futures = client.map(evaluate, requests, seeds, key=[f"quorvel-evaluate-{batch}-{i}" for i in range(len(requests))],
                         pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    try:
        for future in distributed.as_completed(futures):
            i = index[future.key]
            try:
                results[i] = _unpacked(future.result())
            # the task itself failed (a worker's setup, too many lost workers) or was cancelled
            # by someone else: an entry like any failure
            except (Exception, asyncio.CancelledError) as exc:
                results[i] = exc
            report.tick()
    finally:
        client.cancel(futures)  # unstarted tasks after Ctrl-C; finished ones free their memory
    return results


# ---------------------------------------------------------------- progress

class _Report:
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


def _progress(progress, total):
    if progress is False:
        return _Report(total)
    if progress is None or progress is True:
        if progress is None and not _stderr_is_terminal():
            return _Report(total)
        try:
            from tqdm import tqdm
        except ImportError:
            if progress is True:
                raise ImportError("progress=True draws its bar with tqdm: pip install tqdm") from None
            return _Report(total)
        return _Report(total, bar=tqdm(total=total, unit="eval", file=sys.stderr, dynamic_ncols=True))
    if callable(progress):
        return _Report(total, callback=progress)
    raise TypeError(f"progress must be None, True, False or a callable taking (done, total), not {progress!r}")


def _stderr_is_terminal():
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


# ---------------------------------------------------------------- the command line

FIRST_ERRORS = 5


def register(subparsers):
    """Adds the `batch` verb to the command line."""
    p = subparsers.add_parser(
        "batch", help="run many evaluations, locally or on a Dask cluster",
        description="Runs one evaluation per line of REQUESTS.jsonl and writes one line per result, in "
                    "input order: the result, null for a model that is not PCA, or "
                    '{"error": type, "message": text}. Exits non-zero when any evaluation failed.')
    p.add_argument("requests", metavar="REQUESTS.jsonl", help="one JSON request per line (blank lines are skipped)")
    p.add_argument("-o", "--output", required=True, metavar="RESULTS.jsonl", help="where the results go ('-': standard output)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, metavar="N", help="local worker processes (default: the cores)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler (tcp://host:8786)")
    p.add_argument("--seed", type=int, default=0, metavar="BASE",
                   help="request i of the file (counting from 0) is evaluated with seed BASE + i (default 0)")
    p.set_defaults(func=run_batch)


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def _read_requests(path):
    """The requests of a JSONL file with their line numbers; a line that is not JSON becomes
    its decode error."""
    requests, lines, bad = [], [], {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                requests.append(json.loads(line))
            except json.JSONDecodeError as exc:
                bad[len(requests)] = exc
                requests.append(None)
            lines.append(number)
    return requests, lines, bad


def _line(entry):
    if isinstance(entry, BaseException):
        entry = {"error": type(entry).__name__, "message": str(entry)}
    return json.dumps(entry, ensure_ascii=False, default=_plain)


def _plain(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def run_batch(args):
    if not args.scheduler:  # a cluster's workers hold their own settings
        from quorvel import _config
        _config.require()
    requests, lines, bad = _read_requests(args.requests)
    todo = [i for i in range(len(requests)) if i not in bad]
    seeds = [args.seed + i for i in todo]
    if args.scheduler:
        distributed = _distributed()
        with distributed.Client(args.scheduler) as client:
            done = evaluate_many([requests[i] for i in todo], seeds, client=client)
    else:
        done = evaluate_many([requests[i] for i in todo], seeds, workers=args.workers)
    results = dict(bad)
    results.update(zip(todo, done))
    entries = [results[i] for i in range(len(requests))]

    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    try:
        for entry in entries:
            out.write(_line(entry) + "\n")
    finally:
        if out is not sys.stdout:
            out.close()

    failed = [(i, e) for i, e in enumerate(entries) if isinstance(e, BaseException)]
    not_pca = sum(e is None for e in entries)
    print(f"{len(entries)} evaluations: {len(entries) - not_pca - len(failed)} succeeded, "
          f"{not_pca} not PCA, {len(failed)} failed", file=sys.stderr)
    for i, exc in failed[:FIRST_ERRORS]:
        print(f"  line {lines[i]}: {type(exc).__name__}: {exc}", file=sys.stderr)
    if len(failed) > FIRST_ERRORS:
        print(f"  ... and {len(failed) - FIRST_ERRORS} more", file=sys.stderr)
    return 1 if failed else 0
