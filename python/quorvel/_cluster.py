"""A batch as tasks on a Dask cluster (the `dask` extra)."""
from __future__ import annotations

import asyncio
import uuid

from quorvel._evaluation import unpacked

DASK_EXTRA = "pip install 'quorvel[dask]'"


def load_distributed():
    """The `distributed` package, or an ImportError that names the extra."""
    try:
        import distributed
    except ImportError as exc:
        raise ImportError(f"evaluate_many(client=...) runs on Dask, which is not installed: {DASK_EXTRA}") from exc
    return distributed


def run_on_cluster(client, requests, seeds, report):
    """The batch's entries, in order, each a task of `client`'s cluster."""
    distributed = load_distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
    results = [None] * len(requests)
    if not requests:
        return results

    def evaluate(request, seed):
        from quorvel._evaluation import evaluate_one

        return evaluate_one(request, seed)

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
                results[i] = unpacked(future.result())
            # the task itself failed (a worker's setup, too many lost workers) or was cancelled
            # by someone else: an entry like any failure
            except (Exception, asyncio.CancelledError) as exc:
                results[i] = exc
            report.tick()
    finally:
        client.cancel(futures)  # unstarted tasks after Ctrl-C; finished ones free their memory
    return results
