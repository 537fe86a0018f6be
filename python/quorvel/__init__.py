"""Fault-simulation test of stored PCA process-monitoring models against plant history."""

# The deployment's settings module; the cleaning service's address lives there.
from . import _config

config = _config.load()

from ._core import *  # noqa: F401,F403
from . import _core
from ._core import __version__  # noqa: F401  (pyproject.toml's version)
from .batch import evaluate_many  # noqa: F401
from ._document import model_document  # noqa: F401


def recon_fault_diagnosis_r_l(*args, **kwargs):
    return _core.recon_fault_diagnosis_r_l(*args, **kwargs)


# A builtin cannot carry annotations; this wrapper does, and leaves argument checks to the core.
recon_fault_diagnosis_r_l.__doc__ = _core.recon_fault_diagnosis_r_l.__doc__
recon_fault_diagnosis_r_l.__annotations__ = {"fault_index": "list"}
recon_fault_diagnosis_r_l.__wrapped__ = _core.recon_fault_diagnosis_r_l  # inspect.signature reads the core's

# The HTML report is plain Python; matplotlib is imported only when a report is drawn.
from .htmlreport import report  # noqa: E402,F401
from .diagnosis import diagnosis_accuracy  # noqa: E402,F401
from .diagnosis_report import diagnosis_report  # noqa: E402,F401

# Live monitoring: pure logic over `diagnose`, no I/O.
from .monitor import Monitor  # noqa: E402,F401

# Detection on labelled history: false alarms, detection and delay per fault.
from .detection import detection_accuracy  # noqa: E402,F401
