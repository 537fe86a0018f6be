"""Fault-simulation test of stored PCA process-monitoring models against plant history."""

# The deployment's settings module; the cleaning service's address lives there.
from . import _config

config = _config.load()

from ._core import *  # noqa: F401,F403
from . import _core
from ._core import __version__  # noqa: F401  (pyproject.toml's version)
from .batch import evaluate_many  # noqa: F401
from ._document import model_document  # noqa: F401
from ._historian import get_history_value  # noqa: F401


def recon_fault_diagnosis_r_l(*args, **kwargs):
    return _core.recon_fault_diagnosis_r_l(*args, **kwargs)


# A builtin cannot carry annotations; this wrapper does, and leaves argument checks to the core.
recon_fault_diagnosis_r_l.__doc__ = _core.recon_fault_diagnosis_r_l.__doc__
recon_fault_diagnosis_r_l.__annotations__ = {"fault_index": "list"}
recon_fault_diagnosis_r_l.__wrapped__ = _core.recon_fault_diagnosis_r_l  # inspect.signature reads the core's

def fit_model(*args, **kwargs):
    # filter="auto" fits the model of each weight of a short list and keeps the best; every other
    # call is the core's own, with its argument checks and messages.
    if isinstance(kwargs.get("filter"), str) and kwargs["filter"] == "auto" and 1 <= len(args) <= 4:
        from .filter_choice import choose

        kwargs.pop("filter")
        if len(args) > 1:
            kwargs.update(zip(("K", "variance", "confidence"), args[1:]))
        return choose(_core.fit_model, *args[:1], **kwargs)
    return _core.fit_model(*args, **kwargs)


import inspect as _inspect  # noqa: E402

fit_model.__wrapped__ = _core.fit_model  # inspect.signature reads the core's
fit_model.__doc__ = _core.fit_model.__doc__ + (
    "filter='auto': the weight of (1, 0.5, 0.2, 0.1, 0.05) whose model detects a bias of three training\n"
    "standard deviations on each variable in turn best (less its false alarms), among those whose median\n"
    "delay is at most 10 rows; the record's filter_choice says what each weight gave.\n")


def diagnose(*args, **kwargs):
    # A filtered model alarms on its statistic's moving average, from the start the model records,
    # and names variables on the filtered row; `limit` is then the filtered statistic's limit
    # (default the model's filter_limits). Every other call, and every argument check, is the core's.
    try:
        bound = _inspect.signature(_core.diagnose).bind(*args, **kwargs)
    except TypeError:
        return _core.diagnose(*args, **kwargs)
    f = _filtered.filter_of(bound.arguments["model"], bound.arguments.get("test_type", "FAI"))
    if f is None:
        return _core.diagnose(*args, **kwargs)
    limit = bound.arguments.get("limit")
    limit = f.limit if limit is None else float(limit)
    rows = bound.arguments["data"]
    # the rows: their statistic and contributions; named there only by a record without the
    # filtered row's limits
    bound.arguments["limit"] = limit if f.naming_limit is None else _filtered.NO_ALARM
    d = _core.diagnose(*bound.args, **bound.kwargs)
    _filtered.apply(d, f.weight, f.start, limit)
    bound.arguments["data"], _ = _filtered.filter_rows(rows, f.weight, f.row_start)
    bound.arguments["limit"] = _filtered.NO_ALARM if f.naming_limit is None else f.naming_limit
    df = _core.diagnose(*bound.args, **bound.kwargs)
    if f.naming_limit is None:
        d["filtered_rbc"] = df["rbc"]
    else:
        _filtered.name_on_filtered_rows(d, df)
    return d


diagnose.__doc__ = _core.diagnose.__doc__
diagnose.__wrapped__ = _core.diagnose  # inspect.signature reads the core's
from . import filtered as _filtered  # noqa: E402

# A pandas DataFrame in: its column names kept in the model and checked when it is scored, and the
# results indexed as it is. numpy in, numpy out, unchanged.
from . import _frames  # noqa: E402

fit_model = _frames.fitting(fit_model)
score = _frames.scoring(_core.score)
diagnose = _frames.diagnosing(diagnose)

# The HTML report is plain Python; matplotlib is imported only when a report is drawn.
from .htmlreport import report  # noqa: E402,F401
from .diagnosis import diagnosis_accuracy  # noqa: E402,F401
from .diagnosis_report import diagnosis_report  # noqa: E402,F401

# Live monitoring: pure logic over `diagnose`, no I/O.
from .monitor import Monitor  # noqa: E402,F401

# Detection on labelled history: false alarms, detection and delay per fault.
from .detection import detection_accuracy  # noqa: E402,F401
from .detection_report import detection_report  # noqa: E402,F401
