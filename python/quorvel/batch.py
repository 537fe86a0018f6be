"""Many evaluations at once: a local process pool, or tasks on a Dask cluster.

Every evaluation runs as the serial loop would run it, `numpy.random.seed(seed)` and then
`cleanmain(request)`, in a process of its own, so a batch gives the same numbers whatever
the number of workers, the order in which they finish or the engine that runs them.
"""
from __future__ import annotations

from collections.abc import Mapping

from quorvel._cluster import run_on_cluster
from quorvel._local_pool import cores, run_locally
from quorvel._progress import progress_report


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
    report = progress_report(progress, n)
    try:
        if client is not None:
            return run_on_cluster(client, requests, seeds, report)
        return run_locally(requests, seeds, workers or cores(), report)
    finally:
        report.close()
