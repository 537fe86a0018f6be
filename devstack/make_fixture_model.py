"""Fits the fixture PCA model "1953" on the plant stand-in's normal data and writes its
model document (the Model_info column text) to devstack/fixtures/models/1953.json.

    python3 devstack/make_fixture_model.py           # write the document
    python3 devstack/make_fixture_model.py --check   # also estimate the sample's rates

The model is trained on the months before the sample's test periods, cleaned by the same
condition and dead-zone rule the sample request asks for.
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import plantdata  # noqa: E402

MODEL_ID = "1953"
K = 2
TRAIN_PERIODS = [("2019-06-03 00:00:00", "2019-10-20 23:55:00")]
OUT = os.path.join(HERE, "fixtures", "models", f"{MODEL_ID}.json")


def t2_limit(k: int, n: int, alpha: float = 0.99) -> float:
    return k * (n - 1) * (n + 1) / (n * (n - k)) * float(stats.f.ppf(alpha, k, n - k))


def q_limit(residual_eigenvalues, alpha: float = 0.99) -> float:
    """Jackson-Mudholkar limit of the squared prediction error."""
    lam = np.asarray(residual_eigenvalues, dtype=np.float64)
    th1, th2, th3 = (float(np.sum(lam ** i)) for i in (1, 2, 3))
    h0 = 1.0 - 2.0 * th1 * th3 / (3.0 * th2 ** 2)
    ca = float(stats.norm.ppf(alpha))
    return th1 * (ca * np.sqrt(2.0 * th2 * h0 ** 2) / th1 + 1.0
                  + th2 * h0 * (h0 - 1.0) / th1 ** 2) ** (1.0 / h0)


def fit_pca(X: np.ndarray, k: int = K) -> dict:
    """The trained parameters (Model_info) of PCA on the standardised columns of X."""
    n = X.shape[0]
    mean = X.mean(axis=0)
    std = X.std(axis=0, ddof=1)
    Z = (X - mean) / std
    cov = Z.T @ Z / (n - 1)
    values, vectors = np.linalg.eigh(cov)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    # A fixed sign per component (largest loading positive) keeps the document stable.
    signs = np.sign(vectors[np.argmax(np.abs(vectors), axis=0), np.arange(vectors.shape[1])])
    vectors = vectors * signs
    return {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "featVec": vectors.tolist(),
        "T2CUL_99": t2_limit(k, n),
        "QCUL_99": q_limit(values[k:]),
        "K": k,
        "n_train": n,
    }


def model_document(points, info: dict) -> dict:
    return {
        "algorithm": "PCA",
        "modelName": "U2 boiler and turbine, normal operation",
        "pointInfo": [
            {"pointName": p, "unit": plantdata.PROCESS[p].unit if p in plantdata.PROCESS else "",
             "lock": False}
            for p in points
        ],
        "para": {"Model_info": info},
    }


# ---------------------------------------------------------------- rate estimate

def _lars_index(X, Y, M, limit):
    """Variables named by least angle regression on the quadratic form M = X^T X, run
    until the statistic of Y - beta falls below the limit (no locked variables)."""
    n_var = M.shape[0]
    beta = np.zeros(n_var)
    active = []
    add = None
    for k in range(n_var):
        ero = Y - beta
        c = M @ ero
        C = np.max(np.abs(c))
        if ero @ M @ ero < limit:
            break
        if k == 0:
            add = int(np.flatnonzero(np.abs(c) == C)[0])
        active.append(add)
        rest = [j for j in range(n_var) if j not in active]
        s = np.sign(c[active])
        XA = X[:, active] * s
        inv = np.linalg.pinv(XA.T @ XA)
        AA = 1.0 / np.sqrt(inv.sum())
        w = AA * inv.sum(axis=1)
        a = X.T @ (XA @ w)
        if len(active) == n_var - 1:
            gamma = C / AA
        else:
            with np.errstate(divide="ignore", invalid="ignore"):
                g = np.stack([(C - c[rest]) / (AA - a[rest]), (C + c[rest]) / (AA + a[rest])], 1)
            g[g <= 0] = np.inf
            gamma = float(np.min(g)) if np.isfinite(g).any() else 0.0
            add = rest[int(np.flatnonzero(np.min(g, axis=1) == np.min(g))[0])] if rest else add
        beta[active] += s * gamma * w
    return sorted(set(np.flatnonzero(np.abs(beta) > 0).tolist()))


def estimate_rates(info: dict, data: np.ndarray, fault: np.ndarray, limit: float, k: int):
    """Detection rate of each faulted variable and the false-alarm rate of the combined
    index isolation, with the fault added to every sample (an upper bound on the false
    alarms: the backward search that prunes large sets is left out)."""
    mean, std = np.array(info["Train_X_mean"]), np.array(info["Train_X_std"])
    lam = np.array(info["featValue"]) + 1e-5
    P = np.array(info["featVec"])
    ii = lam.copy()
    ii[:k] *= info["T2CUL_99"]
    ii[k:] = info["QCUL_99"]
    M = P @ np.diag(1.0 / ii) @ P.T
    X = (P @ np.linalg.cholesky(np.diag(1.0 / ii))).T
    faulted = np.flatnonzero(fault)
    Y = (data - mean) / std + fault / std
    hits = np.zeros(len(faulted))
    false = 0.0
    stat_normal = np.einsum("ij,jk,ik->i", (data - mean) / std, M, (data - mean) / std)
    for y in Y:
        index = _lars_index(X, y, M, limit)
        hits += np.isin(faulted, index)
        false += len(set(index) - set(faulted.tolist())) / (len(mean) - len(faulted))
    return hits / len(Y), false / len(Y), float(np.mean(stat_normal >= limit))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="estimate the sample's rates")
    ap.add_argument("--out", default=OUT)
    args = ap.parse_args(argv)

    points, test_periods = plantdata.sample_periods()
    X = plantdata.normal_data(points, TRAIN_PERIODS)
    info = fit_pca(X, K)
    doc = model_document(points, info)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
        f.write("\n")
    lam = np.array(info["featValue"])
    print(f"model {MODEL_ID}: {X.shape[0]} training samples, {X.shape[1]} variables, K={K}")
    print("  eigenvalues", np.array2string(lam, precision=3, max_line_width=200))
    print(f"  explained by K components {lam[:K].sum() / lam.sum():.3f}")
    print(f"  T2CUL_99 {info['T2CUL_99']:.4f}  QCUL_99 {info['QCUL_99']:.4f}")
    print(f"  wrote {args.out}")

    if args.check:
        req = plantdata.sample_request()
        data = plantdata.normal_data(points, test_periods)
        fault = np.array([float(v) for v in req["low_f"].split(",")])
        fdr, far, exceed = estimate_rates(info, data, fault, float(req["Limit_Value"]), int(req["K"]))
        print(f"sample check on {data.shape[0]} test samples (limit {req['Limit_Value']}):")
        for v, r in zip(np.flatnonzero(fault), fdr):
            print(f"  variable {v} ({points[v]}): detection rate {r:.3f}"
                  f" (fault {fault[v]:g} = {fault[v] / info['Train_X_std'][v]:.2f} std)")
        print(f"  false-alarm rate {far:.4f} (upper bound)")
        print(f"  fault-free samples above the limit {exceed:.4f}")


if __name__ == "__main__":
    main()
