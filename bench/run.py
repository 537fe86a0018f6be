"""Runs every benchmark of this folder (bench_*.py) in name order; each prints its figures."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
names = sys.argv[1:]
for path in sorted(here.glob("bench_*.py")):
    if names and path.stem not in names and path.stem.removeprefix("bench_") not in names:
        continue
    print(f"== {path.stem}", flush=True)
    runpy.run_path(str(path), run_name="__main__")
