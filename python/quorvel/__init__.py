"""Fault-simulation test of stored PCA process-monitoring models against plant history."""

# The deployment's settings module; the cleaning service's address lives there.
import config  # noqa: F401

from ._core import *  # noqa: F401,F403
from . import _core
