"""The bits of the module's results, as one hash per group of calls, to compare two builds.

    result_hashes.py OUT.json            writes the hashes of this build
    result_hashes.py OUT.json BASE.json  also names every call whose hash differs from BASE's

Groups: `pca` on the bench's workloads (m = 14 calibrated and stale, m = 50 and 100 stale, every
test, one and several threads), `fit_model` over shapes and layouts (rows, columns, strided) on one
and several threads, `score` and `diagnose` (both methods) on models of those shapes made by numpy
(so that they show their own bits whatever the fit gives) and a stale limit, and a
`Monitor` stream. Each call's hash is over the repr of its result, which spells every float
exactly. Run with PYTHONPATH naming tests/python/support, tests/python and bench."""
import hashlib
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402
from bench_pca import Workload, make_model  # noqa: E402


def plain(x):
    if isinstance(x, dict):
        return {k: plain(x[k]) for k in sorted(x)}
    if isinstance(x, (list, tuple)):
        return [plain(v) for v in x]
    if isinstance(x, np.ndarray):
        return (str(x.dtype), x.shape, x.tobytes().hex())
    return x


def digest(x):
    return hashlib.sha256(repr(plain(x)).encode()).hexdigest()[:16]


# diagnose's members compared: those every build gives (later members are new, not changed bits)
DIAGNOSIS = ("statistic", "limit", "alarm", "rbc", "rbc_limit", "isolated", "fault", "reconstructed")


def diagnosis(d):
    return {k: d[k] for k in DIAGNOSIS}


def with_threads(n, fn):
    os.environ["QUORVEL_THREADS"] = str(n)
    try:
        return fn()
    finally:
        del os.environ["QUORVEL_THREADS"]


def pca_calls(out):
    for name, m, n, stale in (("cal14", 14, 2000, False), ("stale14", 14, 2000, True), ("stale50", 50, 200, True),
                              ("stale100", 100, 24, True)):
        w = Workload(m, n, stale)
        for test in ("FAI", "SPE", "T2"):
            for threads in (1, 5):
                np.random.seed(5)
                out[f"pca/{name}/{test}/t{threads}"] = digest(with_threads(threads, lambda: quorvel.pca(*w.args(test))))
        np.random.seed(5)
        a = list(w.args("FAI"))
        a[3] = n // 2
        out[f"pca/{name}/FAI/original"] = digest(quorvel.pca(*a, True))


def layouts(x):
    yield "rows", np.ascontiguousarray(x)
    yield "cols", np.asfortranarray(x)
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    yield "strided", wide[:, ::2]


def data_of(n, m, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, m)) @ rng.normal(size=(m, m)) + 10.0 * rng.normal(size=m)


def fit_calls(out, models):
    for n, m in ((50, 2), (300, 5), (2000, 14), (2000, 50), (2000, 100), (700, 130), (3000, 260), (2000, 500)):
        x = data_of(n, m, n + m)
        for layout, v in layouts(x):
            for threads in (1, 8):
                rec = with_threads(threads, lambda: quorvel.fit_model(v))
                out[f"fit/{n}x{m}/{layout}/t{threads}"] = digest(rec)
        # score and diagnose read a model made by numpy, so that their hashes show their own bits
        if m > 5:
            made, *_, limits = make_model(m, n_train=n, seed=n + m)
            models[f"{n}x{m}"] = (dict(made, FAICUL_99=limits["FAI"]), x)
    big = data_of(60000, 20, 7)
    for threads in (1, 4, 15):
        out[f"fit/60000x20/t{threads}"] = digest(with_threads(threads, lambda: quorvel.fit_model(big)))


def scoring_calls(out, models):
    for name, (model, x) in models.items():
        if x.shape[1] < 5:
            continue
        mean, std = np.asarray(model["Train_X_mean"]), np.asarray(model["Train_X_std"])
        rows = (x[:300] - x.mean(0)) / x.std(0) * std * 1.3 + mean  # in the model's units; some rows alarm
        for test in ("T2", "SPE", "FAI"):
            for r in (1, 100, 300):
                out[f"score/{name}/{test}/{r}"] = digest(quorvel.score(model, rows[:r], test))
            if x.shape[1] > 130:
                continue
            for method in ("engine", "rbc"):
                for threads in (1, 6):
                    d = with_threads(threads, lambda: quorvel.diagnose(model, rows, test, method=method))
                    out[f"diagnose/{name}/{test}/{method}/t{threads}"] = digest(diagnosis(d))
    w = Workload(14, 3000, True)
    for test in ("T2", "SPE", "FAI"):
        lim = w.limits[test]
        out[f"score/bench14/{test}"] = digest(quorvel.score(w.model, w.data, test))
        for method in ("engine", "rbc"):
            out[f"diagnose/bench14/{test}/{method}"] = digest(diagnosis(
                quorvel.diagnose(w.model, w.data[:600] * 1.02, test, method=method, limit=lim)))
    mon = quorvel.Monitor(w.model, "FAI", limit=w.limits["FAI"] * 6)
    events = []
    for start in range(0, 3000, 250):
        events.append(mon.update(w.data[start:start + 250] * 1.05, range(start, start + 250)))
    out["monitor/bench14"] = digest([events, mon.state()])


def main(argv):
    out, models = {}, {}
    pca_calls(out)
    fit_calls(out, models)
    scoring_calls(out, models)
    with open(argv[1], "w") as f:
        json.dump(out, f, indent=0, sort_keys=True)
    groups = {}
    for key, h in sorted(out.items()):
        groups.setdefault(key.split("/")[0], []).append(h)
    for g, hs in groups.items():
        print(f"{g}: {len(hs)} calls, {hashlib.sha256(''.join(hs).encode()).hexdigest()[:16]}")
    if len(argv) > 2:
        with open(argv[2]) as f:
            base = json.load(f)
        differ = [k for k in sorted(base) if out.get(k) != base[k]]
        missing = [k for k in sorted(out) if k not in base]
        print(f"against {argv[2]}: {len(base)} calls, {len(differ)} differ" +
              (f", {len(missing)} new" if missing else ""))
        for k in differ:
            print("  differs:", k)


if __name__ == "__main__":
    main(sys.argv)
