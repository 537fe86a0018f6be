"""The wide products on each instruction set the processor has (AVX2, AVX-512) give the same bits:
the fit, score and diagnose forced onto each path in one run, and QUORVEL_ISA read at start."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from quorvel import _core

PATHS = ["avx2", "avx512"]
pytestmark = pytest.mark.skipif(_core._widest_isa() != "avx512", reason="the processor has no AVX-512 path")


@pytest.fixture
def on_path():
    before = _core._wide_isa()

    def use(isa):
        assert _core._wide_isa(isa) == isa
    yield use
    _core._wide_isa(before)


def rows(seed, n, m):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, m // 3 + 1)) @ rng.standard_normal((m // 3 + 1, m)) + rng.standard_normal((n, m)) + 5


@pytest.mark.parametrize("m", [14, 50, 100, 130])
def test_fit_score_and_diagnose_give_the_same_bits_on_either_path(on_path, m, monkeypatch):
    x, fresh = rows(m, 9000, m), rows(m + 1, 700, m)
    got = {}
    for isa in PATHS:
        on_path(isa)
        for threads in ("1", "3"):
            monkeypatch.setenv("QUORVEL_THREADS", threads)
            model = quorvel.fit_model(x)
            out = [repr(model)]
            for t in ("T2", "SPE", "FAI"):
                out.append(quorvel.score(model, fresh, t).tobytes())
                d = quorvel.diagnose(model, fresh * 1.2, t, method="rbc")
                out += [np.asarray(v).tobytes() for v in d.values()]
            got[isa, threads] = out
    assert len({tuple(v) for v in got.values()}) == 1


def test_quorvel_isa_chooses_the_path_at_start():
    code = "from quorvel import _core; print(_core._wide_isa())"
    support = os.path.join(os.path.dirname(__file__), "support")  # the test deployment's settings module
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_ISA"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [support, env.get("PYTHONPATH")]))
    for asked, want in (("avx2", "avx2"), ("avx512", "avx512"), ("sse9", "avx512"), (None, "avx512")):
        e = dict(env, QUORVEL_ISA=asked) if asked else env
        out = subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True, timeout=60)
        assert out.stdout.strip() == want, out.stderr


def test_a_path_the_processor_lacks_is_refused(on_path):
    with pytest.raises(ValueError, match="cannot run on 'baseline'"):
        _core._wide_isa("baseline")
    assert _core._wide_isa() in PATHS
