"""The statistics' matrices written out from their definitions, in numpy, to compare the
compiled diagnosis with."""
import numpy as np


def statistic_matrix(model, test_type):
    """The statistic's matrix from its definition: T2 P L^-1 P^T, SPE (I - P P^T)^2, the combined
    index V diag(1 / II) V^T with II the eigenvalues over the T2 limit and the SPE limit."""
    k = int(model["K"])
    V = np.array(model["featVec"])
    lam = np.array(model["featValue"]) + 1e-5
    P = V[:, :k]
    if test_type == "T2":
        return P @ np.diag(1.0 / lam[:k]) @ P.T
    if test_type == "SPE":
        C = np.eye(len(lam)) - P @ P.T
        return C @ C
    ii = np.concatenate([lam[:k] * model["T2CUL_99"], np.full(len(lam) - k, model["QCUL_99"])])
    return V @ np.diag(1.0 / ii) @ V.T
