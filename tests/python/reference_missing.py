"""Scores of a row with missing cells, written from the estimator's definition in numpy.

Trimmed score regression: with S = P diag(lambda) P^T the model's covariance of the scaled
variables, O the observed cells and P_OA the retained loadings' observed rows, the scores are
regressed on the trimmed scores P_OA^T z_O:

    tau = Lambda_A P_OA^T P_OA (P_OA^T S_OO P_OA)^-1 P_OA^T z_O

The raw statistic is a quadratic form z_O^T W z_O; its value is carried to the complete
statistic's scale through the scaled chi-squared g chi2_h with the same first two moments under
S (tr(W S) and tr(W S W S)): the same standard normal deviate of Wilson and Hilferty's cube
root, (x / (g h))^(1/3) ~ N(1 - 2/(9h), 2/(9h)), under the pattern's and the complete one's.
"""
import numpy as np


def _setup(model, test_type):
    P = np.asarray(model["featVec"], dtype=float)
    lam = np.asarray(model["featValue"], dtype=float) + 1e-5
    K = int(model["K"])
    if test_type == "T2":
        w, r = 1.0 / lam[:K], 0.0
    elif test_type == "SPE":
        w, r = np.zeros(K), 1.0
    else:
        II = np.concatenate([lam[:K] * model["T2CUL_99"], np.full(len(lam) - K, model["QCUL_99"])])
        w, r = 1.0 / II[:K], (1.0 / model["QCUL_99"] if K < len(lam) else 0.0)
    return P, lam, K, w, r


def _pattern(P, lam, K, w, r, obs):
    S = P @ np.diag(lam) @ P.T
    Soo = S[np.ix_(obs, obs)]
    Poa = P[obs, :K]
    B = np.diag(lam[:K]) @ Poa.T @ Poa @ np.linalg.inv(Poa.T @ Soo @ Poa) @ Poa.T  # tau = B z_O
    E = np.eye(len(obs)) - Poa @ B  # e = E z_O
    W = B.T @ np.diag(w) @ B + r * E.T @ E
    WS = W @ Soo
    a1, a2 = np.trace(WS), np.trace(WS @ WS)
    return B, E, W, a2 / a1, a1 * a1 / a2


def scores_with_holes(model, data, test_type):
    """The statistic of every row (NaN marks a missing cell); rows with fewer than K + 1 observed
    cells are NaN."""
    P, lam, K, w, r = _setup(model, test_type)
    m = P.shape[0]
    z = (np.asarray(data, dtype=float) - model["Train_X_mean"]) / np.asarray(model["Train_X_std"])
    _, _, _, g0, h0 = _pattern(P, lam, K, w, r, np.arange(m))
    out = np.full(len(z), np.nan)
    for i, row in enumerate(z):
        obs = np.flatnonzero(~np.isnan(row))
        if len(obs) < K + 1:
            continue
        _, _, W, g, h = _pattern(P, lam, K, w, r, obs)
        raw = row[obs] @ W @ row[obs]
        if len(obs) == m:
            out[i] = raw
            continue
        # the same standard normal deviate under both, by Wilson and Hilferty's cube root
        u = ((raw / (g * h)) ** (1 / 3) - (1 - 2 / (9 * h))) / np.sqrt(2 / (9 * h))
        out[i] = g0 * h0 * max(1 - 2 / (9 * h0) + u * np.sqrt(2 / (9 * h0)), 0.0) ** 3
    return out


def estimated_scores(model, row):
    """The trimmed score regression's estimate of one row's retained scores."""
    P, lam, K, w, r = _setup(model, "T2")
    z = (np.asarray(row, dtype=float) - model["Train_X_mean"]) / np.asarray(model["Train_X_std"])
    obs = np.flatnonzero(~np.isnan(z))
    B = _pattern(P, lam, K, w, r, obs)[0]
    return B @ z[obs]


def filled_history(data, variance=0.85, settled=1e-7, refits=200):
    """History with its NaN cells filled in by iterating: fit the filled rows (columns scaled by
    their own spread, K by the variance share), then estimate each row's missing cells from its
    observed ones, z_M = S_MO P_OA (P_OA^T S_OO P_OA)^-1 P_OA^T z_O with S = P diag(lambda) P^T,
    until no estimate moves by more than `settled` standard deviations. Starts from each column's
    observed mean."""
    given = np.asarray(data, dtype=float)
    holes = np.isnan(given)
    x = np.where(holes, np.nanmean(given, axis=0), given)
    rows = np.flatnonzero(holes.any(axis=1))
    m = x.shape[1]
    for _ in range(refits):
        mean, std = x.mean(axis=0), x.std(axis=0, ddof=1)
        lam, P = np.linalg.eigh(np.cov((x - mean) / std, rowvar=False))
        lam, P = np.clip(lam[::-1], 0.0, None), P[:, ::-1]
        K = min(int(np.flatnonzero(np.cumsum(lam) / lam.sum() >= variance)[0]) + 1, m - 1, len(x) - 1)
        S = P @ np.diag(lam) @ P.T
        z = (given - mean) / std
        change, update = 0.0, x.copy()
        for i in rows:
            obs, mis = np.flatnonzero(~holes[i]), np.flatnonzero(holes[i])
            Pa = P[obs, :min(K, len(obs))]
            t = Pa.T @ z[i, obs]
            est = S[np.ix_(mis, obs)] @ Pa @ np.linalg.solve(Pa.T @ S[np.ix_(obs, obs)] @ Pa, t)
            change = max(change, np.abs(est - (x[i, mis] - mean[mis]) / std[mis]).max())
            update[i, mis] = mean[mis] + est * std[mis]
        x = update
        if not change > settled:
            break
    return x
