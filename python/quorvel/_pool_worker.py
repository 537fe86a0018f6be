"""Start-up of one local pool worker, run by path before the package is first imported there.

The package imports `config` when it loads; a caller may hold a `config` that the worker
cannot import (one made in memory, or `_CLEAN_IP` changed at run time), so the worker gets the
caller's `_CLEAN_IP` before anything imports the package. The names `threads`, `has_clean_ip`,
`clean_ip` and `parent` (the caller's process id) come in as this file's globals.
"""
import ctypes
import os
import signal
import sys
import types

# A worker ends with its caller, however the caller ends (SIGKILL included): the kernel sends it
# SIGKILL when the process that started it goes. A caller already gone before this line ran is
# seen as a new parent.
PR_SET_PDEATHSIG = 1
try:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
except (OSError, AttributeError):  # not Linux: the pool's own shutdown is all there is
    pass
if os.getppid() != parent:  # noqa: F821 - given by the caller
    os._exit(1)

# Ctrl-C belongs to the caller, which stops the workers itself: a worker that took it would
# break the pool in the middle of a task. (Started from the main thread, it ignores it already.)
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.environ["QUORVEL_THREADS"] = str(threads)  # noqa: F821 - given by the caller

try:
    import config
except Exception:  # a config the worker cannot load is replaced by the caller's setting
    config = types.ModuleType("config")
    sys.modules["config"] = config

if has_clean_ip:  # noqa: F821
    config._CLEAN_IP = clean_ip  # noqa: F821
elif hasattr(config, "_CLEAN_IP"):
    del config._CLEAN_IP
