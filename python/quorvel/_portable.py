"""An exception as it may leave a worker process: picklable, and without the database password."""
from __future__ import annotations

import os
import pickle


def portable(exc):
    """The exception, or a stand-in for it, that pickles and does not hold the password."""
    try:
        data = pickle.dumps(exc)
        pickle.loads(data)
    except Exception:
        exc = RuntimeError(f"{type(exc).__name__}: {exc}")
        data = pickle.dumps(exc)
    secret = os.environ.get("QUORVEL_DB_PASSWORD", "").encode("utf-8", "surrogateescape")
    if secret and secret in data:
        # Messages never carry it by design; should one ever do, it goes out masked.
        exc = masked(exc, secret.decode("utf-8", "surrogateescape"))
        if secret in pickle.dumps(exc):
            exc = RuntimeError(f"{type(exc).__name__} (its text held the database password and was dropped)")
    return exc


def masked(exc, secret):
    """`exc` with `secret` replaced by *** in its arguments and its attributes' texts."""
    def mask(value):
        return value.replace(secret, "***") if isinstance(value, str) else value

    exc.args = tuple(mask(a) for a in exc.args)
    for name, value in list(vars(exc).items()):
        setattr(exc, name, mask(value))
    return exc
