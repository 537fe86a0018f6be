"""Runs every benchmark of this folder (bench_*.py) in name order; each prints its figures."""
import os
import pathlib
import runpy
import sys

# One process runs them all, and OpenBLAS reads this once, when the first of them loads numpy:
# set here, every "one thread" figure of numpy is one thread, whichever benchmark runs first.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def main(names):
    here = pathlib.Path(__file__).resolve().parent
    for path in sorted(here.glob("bench_*.py")):
        if names and path.stem not in names and path.stem.removeprefix("bench_") not in names:
            continue
        print(f"== {path.stem}", flush=True)
        runpy.run_path(str(path), run_name="__main__")


# Guarded: a benchmark's worker processes start as fresh interpreters that import this file.
if __name__ == "__main__":
    main(sys.argv[1:])
