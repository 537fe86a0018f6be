"""A plain numpy model test, written step by step from the behaviour's description, to compare
the compiled engine with. It draws from numpy's global generator in the same order as the
engine (rows first, then all fault sizes in one batch), so one seed drives both."""
import numpy as np


def _min_pos(table):
    t = table.copy()
    t[t <= 0] = t.max()
    lo = t.min()
    rows, cols = np.nonzero(t == lo)
    return max(lo, 0.0), rows, cols


def lars(X, Y, D, DIAG, limit_line, lock):
    n, m = X.shape
    M = D @ DIAG @ D.T
    beta = [np.zeros(m)]
    A = []
    added = 0
    add = None
    for k in range(m - len(lock)):
        ero = Y - beta[-1]
        c = M @ ero
        c[list(lock)] = 0
        C = np.abs(c).max()
        q = ero @ M @ ero
        if q < limit_line:
            break
        if k == 0:
            add = int(np.nonzero(np.abs(c) == C)[0][0])
        A.append(add)
        added += 1
        Ac = [j for j in range(m) if j not in A]
        s = np.sign(c[A])
        XA = X[:, A] * s
        inv = np.linalg.pinv(XA.T @ XA, rcond=1e-15)
        ones = np.ones(len(A))
        AA = 1.0 / np.sqrt(ones @ inv @ ones)
        w = AA * inv @ ones
        a = X.T @ (XA @ w)
        if added == m - 1:
            gamma = C / AA
        else:
            table = np.zeros((len(Ac), 2))
            for j, jp in enumerate(Ac):
                with np.errstate(divide="ignore", invalid="ignore"):
                    table[j] = ((C - c[jp]) / (AA - a[jp]), (C + c[jp]) / (AA + a[jp]))
            gamma, rows, _ = _min_pos(table)
            add = Ac[int(rows.min())]
        row = np.zeros(m)
        step = s * (gamma * w)
        for pos, v in enumerate(A):
            row[v] = beta[-1][v] + step[pos]
        beta.append(row)
    return np.array(beta)


def recon_system(x, m, S):
    n = len(x)
    ke = np.eye(n)
    kv = np.zeros(n)
    for i in S:
        if m[i, i] != 0:
            for j in S:
                if j != i:
                    ke[i, j] = m[j, i] / m[i, i]
            kv[i] = (x @ m)[i] / m[i, i]
    return ke, kv


def recon_given(x, m, index):
    ke, kv = recon_system(x, m, index)
    f = np.linalg.pinv(ke, rcond=1e-15) @ kv
    out = np.zeros(len(x))
    out[list(index)] = f[list(index)]
    return out, list(index)


def recon_search(x, m, limit_line, pairs, k_p):
    n = len(x)
    ranked = [v for v, _ in sorted(pairs, key=lambda p: -p[1])]
    fault, found = None, []
    for size in range(len(pairs), 0, -1):
        item = ranked[:size]
        ke, kv = recon_system(x, m, item)
        if not (np.linalg.det(ke) > 1e-15 and len(item) <= n - k_p):
            continue
        f = np.linalg.pinv(ke, rcond=1e-15) @ kv
        f1 = np.zeros(n)
        f1[item] = f[item]
        r = x - f1
        if r @ m @ r < limit_line:
            fault, found = f1, item
        else:
            break
    return fault, found


def pca_reference(model, lock, data, number_sample, nfv, low_f, high_f, test_type, limit, k, original_data=False):
    std = np.asarray(model["Train_X_std"], float)
    mean = np.asarray(model["Train_X_mean"], float)
    n_low = len(low_f)
    para_length = 3 if n_low >= 12 else 2 if n_low >= 7 else 1
    low = np.asarray(low_f, float) / std
    high = np.asarray(high_f, float) / std
    origin = np.asarray(data, float)
    if original_data:
        origin = origin[np.random.randint(0, origin.shape[0], number_sample)]
    Z = (origin - mean) / std
    lam = np.asarray(model["featValue"], float) + 1e-5
    V = np.asarray(model["featVec"], float)
    m = len(lam)
    P = V[:, :k]
    C_ = np.eye(m) - P @ P.T
    diag_t2 = np.linalg.pinv(np.diag(lam[:k]))
    X_t2 = (P @ np.linalg.cholesky(diag_t2)).T
    II = lam.copy()
    II[:k] *= model["T2CUL_99"]
    II[k:] = model["QCUL_99"]
    diag_fai = np.linalg.inv(np.diag(II))
    X_fai = (V @ np.linalg.cholesky(diag_fai)).T
    M_spe = C_.T @ C_
    M_fai = V @ diag_fai @ V.T

    N = Z.shape[0]
    findex = [v for v in range(len(low)) if low[v] != 0]
    L = max(nfv, 0)
    U = np.random.random_sample(N * L).reshape(N, L) if N else np.zeros((0, L))
    noise_all = np.zeros((N, m))
    beta_path = np.zeros((N, m))
    all_far = []
    detected = {v: 0 for v in findex}
    for i in range(N):
        noise = [low[findex[j]] + (high[findex[j]] - low[findex[j]]) * U[i, j] for j in range(L)]
        noise_all[i, findex] = noise
        Y = Z[i] + noise_all[i]
        if test_type == "FAI":
            beta = lars(X_fai, Y, V, diag_fai, limit, lock)
        elif test_type == "SPE":
            beta = lars(C_.T, Y, C_, np.eye(m), limit, lock)
        else:
            beta = lars(X_t2, Y, P, diag_t2, limit, lock)
        row = beta[-1]
        index = [v for v in range(m) if abs(row[v]) > 0]
        Mr = M_spe if test_type == "SPE" else M_fai
        if test_type in ("SPE", "FAI"):
            if len(index) > para_length:
                if np.linalg.det(Mr) > 1e-15:
                    fault, found = recon_search(Y, Mr, limit, [(v, abs(row[v])) for v in index], int(model["K"]))
                    if fault is not None:
                        row, index = fault, found
            elif index:
                row, index = recon_given(Y, Mr, index)
        state = np.zeros(m)
        state[index] = 1
        beta_path[i] = row * state
        d = [v for v in index if v in findex]
        a = [v for v in index if v not in d]
        all_far.append(len(a) / (m - len(findex) + 1e-4))
        for v in findex:
            detected[v] += v in index
    FAR = sum(all_far) / N
    fdr = [detected[v] / N if v in detected else 0 for v in range(m)]
    far = [FAR if v in detected else 0 for v in range(m)]
    recon = (Z + noise_all - beta_path) * std + mean
    err = origin - recon
    prec = np.abs(err).sum(axis=0) / N
    out = {
        "k": k,
        "fdr_variable": np.round(np.array(fdr), 3).tolist(),
        "far_variable": np.round(np.array(far), 3).tolist(),
        "Reconstruction_precision": np.round(prec, 3).tolist(),
        "error_data": np.round(err.T, 3).tolist(),
    }
    if original_data:
        out["test_data"] = np.round(origin.T, 3).tolist()
    return out
