"""Fault-simulation test of stored PCA process-monitoring models against plant history."""

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypedDict, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

# ---------------------------------------------------------------- results (names for typing only)

class _PcaResultBase(TypedDict):
    k: Any  # the engine's `k` argument as received
    fdr_variable: list[float]
    far_variable: list[float]
    Reconstruction_precision: list[float]
    error_data: list[list[float]]

class _PcaResult(_PcaResultBase, total=False):
    test_data: list[list[float]]  # only with original_data=True
    rows_used: int  # only when rows with missing values were left out
    rows_missing: int

class _EvaluationResult(_PcaResult):
    time: str
    BeforeCleanSamNum: Any
    AfterCleanSamNum: Any
    CleanOrNot: bool

# A (variable index, score) pair of a ranking.
_Scored = Sequence[float]

# ---------------------------------------------------------------- evaluation entry

info_str: str
"""The built-in sample request as JSON text (what `python -m quorvel` runs)."""

def cleanmain(info: Mapping[str, Any], /) -> _EvaluationResult | None: ...

def isnumber(limits: Iterable[str], /) -> bool: ...

def evaluate_many(
    requests: Iterable[Mapping[str, Any]],
    seeds: Iterable[Any] | None = None,
    *,
    workers: int | None = None,
    client: Any = None,
    progress: bool | Callable[[int, int], object] | None = None,
) -> list[_EvaluationResult | BaseException | None]: ...

def report(
    result: Mapping[str, Any],
    request: Mapping[str, Any] | None = None,
    *,
    seed: int | None = None,
    elapsed: float | None = None,
) -> str: ...

# ---------------------------------------------------------------- plant services

def get_history_value(points: str, time: str, interval: int | str) -> NDArray[np.float64]: ...

# ---------------------------------------------------------------- model store

class Error(Exception):
    number: int | None
    message: str | None
    sqlstate: str | None

class InterfaceError(Error): ...
class DatabaseError(Error): ...
class DataError(DatabaseError): ...
class OperationalError(DatabaseError): ...
class IntegrityError(DatabaseError): ...
class InternalError(DatabaseError): ...
class ProgrammingError(DatabaseError): ...
class NotSupportedError(DatabaseError): ...

_Params = Sequence[Any] | Mapping[str, Any] | None

class Cursor:
    @property
    def rowcount(self) -> int: ...
    @property
    def description(self) -> list[tuple[str, int, None, int, int, int, bool]] | None: ...
    def execute(self, sql: str, params: _Params = None) -> None: ...
    def fetchall(self) -> list[tuple[Any, ...]]: ...
    def fetchone(self) -> tuple[Any, ...] | None: ...
    def close(self) -> None: ...

class Connection:
    @property
    def closed(self) -> bool: ...
    def cursor(self) -> Cursor: ...
    def commit(self) -> None: ...
    def rollback(self) -> None: ...
    def close(self) -> None: ...

class MSSQL:
    host: str
    user: str
    pwd: str
    db: str | None
    conn: Connection | None
    def __init__(self, host: str, user: str, pwd: str, database: str | None) -> None: ...
    def __GetConnect(self) -> Cursor: ...
    def ExecQuery(self, sql: str, params: _Params = None) -> list[tuple[Any, ...]]: ...
    def ExecNonQuery(self, sql: str, params: _Params = None) -> None: ...

def get_model_by_ID(model_id: object, /) -> Any: ...

def stored_model_ids() -> list[str]: ...

def store_model(model_id: object, document: Mapping[str, Any], replace: bool = False) -> None: ...

# ---------------------------------------------------------------- engine

def pca(
    model: Mapping[str, Any],
    LockVariable: Iterable[SupportsIndex],
    Data_origin: ArrayLike,
    number_sample: SupportsIndex,
    number_fault_variable: SupportsIndex,
    low_f: ArrayLike,
    high_f: ArrayLike,
    Test_type: str,
    Limit_value: SupportsFloat | str,
    k: SupportsIndex,
    original_data: object = False,
    *,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> _PcaResult: ...

# ---------------------------------------------------------------- model building

class _PcaModel(TypedDict):
    Train_X_mean: list[float]
    Train_X_std: list[float]
    featValue: list[float]
    featVec: list[list[float]]
    T2CUL_99: float
    QCUL_99: float
    FAICUL_99: float
    K: int

class _StatisticRates(TypedDict):
    T2: float
    SPE: float
    FAI: float

class _RateRange(TypedDict):
    rate: float
    low: float
    high: float

class _StatisticRanges(TypedDict):
    T2: _RateRange
    SPE: _RateRange
    FAI: _RateRange

# A model fitted with any of the keyword options also says how it was made.
class _RuledPcaModel(_PcaModel, total=False):
    K_rule: Literal["given", "variance", "parallel", "cv"]
    limits: Literal["theory", "cv"]
    confidence: float
    folds: int
    lags: int
    columns: list[str]
    T2CUL_theory: float
    QCUL_theory: float
    FAICUL_theory: float
    heldout_theory_alarm_rate: _StatisticRates
    level: float
    heldout_effective_rows: _StatisticRates
    expected_alarm_rate: _StatisticRanges
    filter: float
    filter_start: _StatisticRates
    filter_limits: _StatisticRates
    filter_row_limits: _StatisticRates
    filter_effective_rows: _StatisticRates
    filter_expected_alarm_rate: _StatisticRanges
    lag_relations: list[int]
    lag_new_relations: list[int]
    missing_cells: list[int]  # history with missing values, filled in (missing="estimate")
    imputation_refits: int
    rows_used: int  # history with missing values, their rows left out (missing="nan")
    rows_missing: int

class _KSelection(TypedDict, total=False):
    method: Literal["parallel", "cv", "variance"]
    K: int
    eigenvalues: list[float]
    random: list[float]
    press: list[float]
    explained: list[float]
    rows_used: int  # only when rows with missing values were left out (missing="nan")
    rows_missing: int

class _PointInfo(TypedDict):
    name: str
    lock: bool

class _ModelParameters(TypedDict):
    Model_info: Mapping[str, Any]

class _ModelDocument(TypedDict):
    algorithm: str
    pointInfo: list[_PointInfo]
    para: _ModelParameters

def fit_model(
    data: ArrayLike,
    K: SupportsIndex | Literal["parallel", "cv"] | None = None,
    variance: SupportsFloat = 0.85,
    confidence: SupportsFloat = 0.99,
    *,
    limits: Literal["theory", "cv"] = "theory",
    folds: SupportsIndex = 5,
    lags: SupportsIndex | Literal["auto"] = 0,
    level: SupportsFloat = 0.9,
    filter: SupportsFloat | Literal["auto"] = 1.0,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> _RuledPcaModel: ...

def select_k(
    data: ArrayLike,
    method: Literal["parallel", "cv", "variance"] = "parallel",
    max_k: SupportsIndex | None = None,
    *,
    folds: SupportsIndex = 5,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> _KSelection: ...

class PreparedModel:
    @property
    def model(self) -> dict[str, Any]: ...
    @property
    def variables(self) -> int: ...
    def _diagnosis(self, test_type: str = "FAI", *, method: str = "engine", limit: SupportsFloat | None = None,
                   confidence: SupportsFloat = 0.99, missing: str = "estimate") -> Any: ...

def prepare(model: Mapping[str, Any]) -> PreparedModel: ...

@overload
def score(
    model: Mapping[str, Any] | PreparedModel,
    data: ArrayLike,
    test_type: str,
    *,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
    return_missing: Literal[False] = False,
) -> NDArray[np.float64]: ...
@overload
def score(
    model: Mapping[str, Any] | PreparedModel,
    data: ArrayLike,
    test_type: str,
    *,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
    return_missing: Literal[True],
) -> tuple[NDArray[np.float64], NDArray[np.int32]]: ...

class _Diagnosis(TypedDict):
    statistic: NDArray[np.float64]
    limit: float
    alarm: NDArray[np.bool_]
    rbc: NDArray[np.float64]
    rbc_limit: NDArray[np.float64]
    isolated: NDArray[np.bool_]
    fault: NDArray[np.float64]
    reconstructed: NDArray[np.float64]
    missing: NDArray[np.bool_]
    unscored: int

def diagnose(
    model: Mapping[str, Any] | PreparedModel,
    data: ArrayLike,
    test_type: str = "FAI",
    *,
    method: str = "engine",
    limit: SupportsFloat | None = None,
    confidence: SupportsFloat = 0.99,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> _Diagnosis: ...

def diagnosis_accuracy(
    model: Mapping[str, Any],
    data: ArrayLike,
    test_type: str = "FAI",
    *,
    sigmas: Sequence[SupportsFloat] = (3, 5, 10),
    methods: Sequence[str] = ("engine", "rbc"),
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> list[dict[str, Any]]: ...

def detection_accuracy(
    model: Mapping[str, Any],
    normal: ArrayLike,
    faults: Mapping[str, Any],
    test_type: str = "FAI",
    *,
    alarm_after: SupportsIndex = 3,
    missing: Literal["estimate", "nan", "raise"] = "estimate",
) -> dict[str, Any]: ...

def detection_report(
    result: Mapping[str, Any],
    *,
    model_name: str | None = None,
    normal_source: str | None = None,
    title: str | None = None,
) -> str: ...

def diagnosis_report(
    result: Mapping[str, Any],
    *,
    names: Sequence[str] | None = None,
    times: Sequence[str] | None = None,
    test_type: str = "FAI",
    method: str = "engine",
    source: str | None = None,
    title: str | None = None,
) -> str: ...

class _Pending:  # quorvel.monitor.Pending, what Monitor.advance returns
    events: list[dict[str, Any]]
    def commit(self) -> None: ...

class Monitor:
    """Live alarms over a stream of rows: open after `alarm_after` rows at or above the limit,
    close after `clear_after` below it, diagnosed as `diagnose` does; resumable from `state()`."""

    model: Mapping[str, Any] | PreparedModel
    test_type: str
    method: str
    alarm_after: int
    clear_after: int
    limit: float
    names: list[str]
    missing: str
    last_statistic: NDArray[np.float64]
    def __init__(
        self,
        model: Mapping[str, Any] | PreparedModel,
        test_type: str = "FAI",
        *,
        method: str = "rbc",
        alarm_after: int = 3,
        clear_after: int = 3,
        limit: SupportsFloat | None = None,
        names: Sequence[str] | None = None,
        missing: Literal["estimate", "nan", "raise"] = "estimate",
    ) -> None: ...
    def update(self, rows: ArrayLike, times: Iterable[Any]) -> list[dict[str, Any]]: ...
    def advance(self, rows: ArrayLike, times: Iterable[Any]) -> _Pending: ...
    def break_runs(self) -> None: ...
    def state(self) -> dict[str, Any]: ...
    @classmethod
    def restore(cls, model: Mapping[str, Any] | PreparedModel, state: Mapping[str, Any], *,
                names: Sequence[str] | None = None) -> "Monitor": ...
    @property
    def alarm_open(self) -> bool: ...
    @property
    def rows_seen(self) -> int: ...
    @property
    def missing_now(self) -> list[str]: ...

def model_document(
    model: Mapping[str, Any],
    points: Sequence[str],
    locked: Iterable[str | SupportsIndex] = (),
) -> _ModelDocument: ...

# ---------------------------------------------------------------- isolation

def Lars(
    X: ArrayLike,
    Y: ArrayLike,
    D: ArrayLike,
    DIAG: ArrayLike,
    t: object,
    limit_line: SupportsFloat,
    LockVariable: Sequence[SupportsIndex],
) -> tuple[NDArray[np.float64], list[float]]: ...

def min_pos(X: ArrayLike, /) -> tuple[float, list[int], list[int]]: ...

def recon_fault_diagnosis_r(
    x: ArrayLike,
    m: ArrayLike,
    limit_line: SupportsFloat,
    beta_value: Sequence[_Scored],
    model: Mapping[str, Any],
    spe_recon: object,
    m_spe: object,
    rbc: Sequence[_Scored] | None = None,
) -> tuple[NDArray[np.float64] | list[Any], NDArray[np.int64]]: ...

def recon_fault_diagnosis_r_l(
    x: ArrayLike,
    m: ArrayLike,
    fault_index: list[int] | NDArray[np.integer[Any]],
) -> tuple[NDArray[np.float64], NDArray[np.int64]]: ...
