"""`quorvel watch`: 300 models of 20 to 100 variables over one plant's points, in one process, fed
one row per model per second from the plant stand-in's historian (a replay: each cycle takes the
next second's row). Prints the cycle's time (the historian's answers and the fleet's own work
apart), the process's peak memory, and the same for single monitors, of which a fleet of 300
would need 300 processes.

Each measurement runs in a fresh process of its own (this file with --child), so that its
peak memory is its own; BENCH_FLEET_MODELS and BENCH_FLEET_CYCLES make it smaller."""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "devstack"))

MODELS = int(os.environ.get("BENCH_FLEET_MODELS", "300"))
CYCLES = int(os.environ.get("BENCH_FLEET_CYCLES", "60"))
PLANT_POINTS = 600        # the plant's measurements; each model watches 20 to 100 of them
INTERVAL = 1000
FETCH_THREADS = 8         # --fetch-threads (4 by default): the historian answers concurrently
PLANT_PROCESSES = 8       # the stand-in historian's processes on its one port
TRAIN = ("2024-05-01 08:00:00", "2024-05-02 07:59:59")   # the day before, at 1 s
START = "2024-05-02 08:00:00"


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def plant_cpu_s() -> float:
    """CPU seconds the plant stand-in's processes have used so far (their pids in BENCH_PLANT_PID)."""
    pids = os.environ.get("BENCH_PLANT_PID")
    if not pids:
        return float("nan")
    total = 0
    for pid in pids.split(","):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def prime(monitor) -> None:
    """What a monitor builds when a row first alarms (the naming's factors), built now: the peak
    memory is then the long-run one, whichever models the replay happens to alarm."""
    model = monitor.model
    model = model.model if hasattr(model, "model") else model  # a PreparedModel's copy of the record
    row = np.array(model["Train_X_mean"], dtype=np.float64)
    row[0] += 50.0 * float(np.asarray(model["Train_X_std"])[0])
    assert monitor._prepared.run(row[None, :])["alarm"][0]


def make_fleet(folder: pathlib.Path, n: int) -> pathlib.Path:
    """n model files fitted on the stand-in's own history of their points, and the fleet file."""
    import plantdata
    import quorvel

    rng = np.random.default_rng(38)
    points = [f"U3P:FT{k:04d}" for k in range(PLANT_POINTS)]
    t = plantdata.sample_times(*TRAIN, INTERVAL)
    data = {}
    lines = [f"interval = {INTERVAL}\n"]
    for i in range(n):
        m = int(rng.integers(20, 101))
        mine = sorted(rng.choice(PLANT_POINTS, m, replace=False).tolist())
        names = [points[j] for j in mine]
        for p in names:
            if p not in data:
                data[p] = plantdata.tag_values(p, t)
        model = quorvel.fit_model(np.column_stack([data[p] for p in names]))
        path = folder / f"m{i:03d}.json"
        path.write_text(json.dumps(quorvel.model_document(model, names)), encoding="utf-8")
        lines.append(f'\n[[model]]\nid = "m{i:03d}"\nfile = "{path.name}"\n')
    fleet = folder / "fleet.toml"
    fleet.write_text("".join(lines), encoding="utf-8")
    return fleet


def watch_args(fleet: pathlib.Path, folder: pathlib.Path, page: bool) -> argparse.Namespace:
    """The options of `quorvel watch` as its parser reads them: one row a cycle, from START."""
    from quorvel.cli import build_parser

    argv = ["watch", str(fleet), "--events", str(folder / "events.jsonl"), "--state", str(folder / "state.json"),
            "--max-rows", "1", "--poll", "1", "--start", START, "--fetch-threads", str(FETCH_THREADS)]
    return build_parser().parse_args(argv + (["--page", str(folder / "pages")] if page else []))


def run_fleet(folder: pathlib.Path, page: bool, fresh: bool = False, prepared: bool = False) -> dict:
    """The fleet in this process, one cycle at a time as the loop runs it (one row per model each).
    fresh: the poll as it was before, for comparison: get_history_value a point at a time on a
    pool of Python threads, each request on a connection of its own (none kept). prepared: each
    model a quorvel.prepare(model) (a PreparedModel) in place of its record, its monitor made on it."""
    import concurrent.futures
    import math

    import quorvel
    from quorvel import cli_watch
    from quorvel.cli_monitor import plant_ms, plant_text

    fleet = cli_watch.Fleet(watch_args(folder / "fleet.toml", folder, page))
    if prepared:
        for w in fleet.models.values():
            e = w.entry
            w.model = quorvel.prepare(w.model)
            w.monitor = quorvel.Monitor(w.model, e.test, method=e.method, alarm_after=e.alarm_after,
                                        clear_after=e.clear_after, limit=e.limit, names=w.points)
        import gc

        gc.collect()
    if fresh:
        pool = concurrent.futures.ThreadPoolExecutor(FETCH_THREADS)

        def column(point, a, b, interval):
            try:
                x = quorvel.get_history_value(point, f"{plant_text(a)},{plant_text(b)}", interval)
            finally:
                quorvel._core._http_close_kept()
            return np.asarray(x, dtype=np.float64).reshape(-1)

        def fetch_then(points, a, b, interval):
            step = math.ceil(len(points) / FETCH_THREADS)
            parts = [points[i:i + step] for i in range(0, len(points), step)]
            futures = [pool.submit(lambda ps: [column(p, a, b, interval) for p in ps], part) for part in parts]
            return [col for f in futures for col in f.result()]

        fleet._fetch = fetch_then
    for w in fleet.models.values():
        prime(w.monitor)
    loaded_mb = current_mb()
    # The historian's clock is far ahead of the replay: every cycle finds its next second's row.
    start_ms = plant_ms(START)
    fetch, whole, pages, cpu, fetch_cpu = [], [], [], [], []
    drawn = 0
    collect = fleet.collect

    def timed_collect(*a, **k):
        t, c = time.perf_counter(), time.process_time()
        try:
            return collect(*a, **k)
        finally:
            fetch.append(time.perf_counter() - t)
            fetch_cpu.append(time.process_time() - c)

    fleet.collect = timed_collect
    plant_before = None
    for c in range(CYCLES):
        if c == 1:
            plant_before = plant_cpu_s()
        t, cp = time.perf_counter(), time.process_time()
        fleet.cycle()
        whole.append(time.perf_counter() - t)
        cpu.append(time.process_time() - cp)
        if page:
            t = time.perf_counter()
            fleet.write_pages()
            pages.append(time.perf_counter() - t)
    rows = {w.monitor.rows_seen for w in fleet.models.values()}
    if page:
        drawn = len(list((folder / "pages").glob("model-*.html")))
    assert rows == {CYCLES}, rows
    assert all(w.next_ms == start_ms + CYCLES * INTERVAL for w in fleet.models.values())
    kinds: dict = {}
    if (folder / "events.jsonl").exists():
        for line in open(folder / "events.jsonl", encoding="utf-8"):
            kind = json.loads(line)["event"]
            kinds[kind] = kinds.get(kind, 0) + 1
    alarmed = sum(w.monitor.alarm_open for w in fleet.models.values())
    points = sum(len(w.points) for w in fleet.models.values())
    union = sum(len(g["points"]) for g in fleet.groups.values())
    fleet.close()
    plant_ms_cycle = 1e3 * (plant_cpu_s() - plant_before) / (CYCLES - 1)
    own = np.array(whole[1:]) - np.array(fetch[1:])
    return {"models": len(fleet.models), "points": points, "union": union, "events": kinds, "alarmed": alarmed,
            "cycle_ms": 1e3 * float(np.median(whole[1:])), "fetch_ms": 1e3 * float(np.median(fetch[1:])),
            "cpu_ms": 1e3 * float(np.median(cpu[1:])), "fetch_cpu_ms": 1e3 * float(np.median(fetch_cpu[1:])),
            "plant_cpu_ms": plant_ms_cycle,
            "own_ms": 1e3 * float(np.median(own)), "own_p95_ms": 1e3 * float(np.percentile(own, 95)),
            "page_ms": 1e3 * float(np.mean(pages[1:])) if pages else None, "pages": drawn,
            "loaded_mb": loaded_mb, "peak_mb": peak_mb()}


def run_single(folder: pathlib.Path, k: int) -> dict:
    """One model as `quorvel monitor` runs it: its own poll of its own points, one row a cycle."""
    from quorvel import cli_monitor
    from quorvel._inputs import load_json, model_of

    path = folder / f"m{k:03d}.json"
    _, names = model_of(load_json(str(path)), str(path))
    from quorvel.cli import build_parser

    args = build_parser().parse_args(["monitor", "--model", str(path), "--points", ",".join(names), "--interval",
                                      str(INTERVAL), "--events", str(folder / f"single{k}.jsonl"), "--state",
                                      str(folder / f"single{k}.json"), "--max-rows", "1", "--poll", "1",
                                      "--start", START])
    watcher = cli_monitor.Watcher(args)
    prime(watcher.monitor)
    whole = []
    for c in range(CYCLES):
        t = time.perf_counter()
        watcher.cycle()
        whole.append(time.perf_counter() - t)
    watcher.close()
    return {"points": len(names), "cycle_ms": 1e3 * float(np.median(whole[1:])), "peak_mb": peak_mb()}


def models_only(folder: pathlib.Path) -> dict:
    """What the models themselves hold: the memory of loading every monitor, with nothing else."""
    import quorvel
    from quorvel import fleet as fl
    from quorvel.cli_watch import load_model

    before = current_mb()
    entries, _, _ = fl.read_fleet(str(folder / "fleet.toml"))
    monitors = []
    for e in entries:
        model, points = load_model(e)
        monitors.append(quorvel.Monitor(model, e.test, names=points))
        prime(monitors[-1])
    return {"models_mb": current_mb() - before, "n": len(monitors)}


def child(mode: str, folder: str, *extra: str) -> dict:
    env = dict(os.environ, QUORVEL_THREADS="1", PYTHONPATH=folder)
    out = subprocess.run([sys.executable, __file__, "--child", mode, folder, *extra], env=env, capture_output=True, text=True,
                         timeout=1800, cwd=folder)
    if out.returncode != 0:
        raise RuntimeError(f"{mode}: {out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    import demo  # the stand-ins as processes of their own

    with tempfile.TemporaryDirectory(prefix="quorvel-bench-fleet-") as d:
        folder = pathlib.Path(d)
        (folder / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
        # A plant's historian answers its clients concurrently; the stand-in does so from several
        # processes on one port (one Python process would serialise the 600 answers of a cycle).
        plant, port = demo.start("plant-service", ["devstack/plant_server.py", "--port", "0", "--processes",
                                                   str(PLANT_PROCESSES)], dict(os.environ))
        helpers = plant.stdout.readline().split()
        try:
            os.environ.update(QUORVEL_HISTORIAN_HOST="127.0.0.1", QUORVEL_HISTORIAN_PORT=str(port),
                              BENCH_PLANT_PID=",".join([str(plant.pid), *helpers]))
            t = time.perf_counter()
            child("make", d)
            made = time.perf_counter() - t
            models = child("models", d)
            fleet = child("fleet", d)
            fresh = child("fleet-fresh", d)
            prepared = child("fleet-prepared", d)
            fleet_pages = child("fleet-pages", d)
            singles = [child("single", d, str(k)) for k in range(5)]
        finally:
            demo.stop(plant)
    n = fleet["models"]
    single_mb = float(np.median([s["peak_mb"] for s in singles]))
    per_point = float(np.mean([s["cycle_ms"] / s["points"] for s in singles]))
    singles_ms = per_point * fleet["points"]
    budget = 2 * single_mb + models["models_mb"]
    print(f"fleet of {n} models, {fleet['points']} model points over {fleet['union']} plant points, one row per model "
          f"per second ({CYCLES} cycles; {made:.0f} s to fit the models):")
    print(f"  one cycle: {fleet['cycle_ms']:.1f} ms = {fleet['cycle_ms'] / 10:.2f} % of a 1 s interval; of it the "
          f"historian's {fleet['union']} answers {fleet['fetch_ms']:.1f} ms and the fleet's own work ({n} models "
          f"scored, events, the state synced) {fleet['own_ms']:.1f} ms = {fleet['own_ms'] / 10:.2f} % "
          f"(95th percentile {fleet['own_p95_ms']:.1f} ms)")
    print(f"  CPU of the fleet's process a cycle: {fleet['cpu_ms']:.1f} ms = {fleet['cpu_ms'] / 10:.2f} % of one core, "
          f"of it {fleet['fetch_cpu_ms']:.1f} ms asking the historian ({fleet['fetch_cpu_ms'] / fleet['union'] * 1e3:.0f} "
          f"us a request on {FETCH_THREADS} threads); the stand-in's processes {fleet['plant_cpu_ms']:.0f} ms a cycle "
          f"answering ({fleet['plant_cpu_ms'] / fleet['union'] * 1e3:.0f} us a request, {PLANT_PROCESSES} Python "
          f"processes on one port)")
    print(f"  the poll as before (a point at a time on {FETCH_THREADS} Python threads, a fresh connection for every "
          f"request): cycle {fresh['cycle_ms']:.1f} ms, "
          f"the historian's answers {fresh['fetch_ms']:.1f} ms, CPU of the fleet's process {fresh['cpu_ms']:.1f} ms, "
          f"of the stand-in's {fresh['plant_cpu_ms']:.0f} ms")
    print(f"  each model prepared (quorvel.prepare): the fleet's own work {prepared['own_ms']:.1f} ms a cycle (against "
          f"{fleet['own_ms']:.1f}), memory once loaded {prepared['loaded_mb']:.0f} MB (against {fleet['loaded_mb']:.0f})")
    print(f"  with --page: the fleet's page and the models' pages (drawn in 3 % of the time) "
          f"{fleet_pages['page_ms']:.1f} ms more a cycle on average ({fleet_pages['pages']} model pages drawn); "
          f"peak memory then {fleet_pages['peak_mb']:.0f} MB")
    print(f"  memory: peak {fleet['peak_mb']:.0f} MB; one single monitor {single_mb:.0f} MB; the {n} models "
          f"themselves {models['models_mb']:.0f} MB; target 2 x single + models = {budget:.0f} MB: "
          f"{'met' if fleet['peak_mb'] < budget else 'NOT met'} ({fleet['peak_mb'] / budget:.2f} of it)")
    print(f"  beside {n} single monitors: {n} processes, {n * single_mb / 1024:.1f} GB; {fleet['points']} historian "
          f"requests a second against the fleet's {fleet['union']}; their cycles add up to about {singles_ms:.0f} ms "
          f"of work a second (measured on 5 of them, {per_point:.2f} ms per point), the fleet's {fleet['cycle_ms']:.0f}")
    print(f"  events in the run: {fleet['events'] or 'none'}; models in alarm at its end: {fleet['alarmed']}")


if __name__ == "__main__":
    if sys.argv[1:2] != ["--child"]:
        main()
    else:
        mode, folder = sys.argv[2], pathlib.Path(sys.argv[3])
        if mode == "make":
            make_fleet(folder, MODELS)
            result = {}
        elif mode == "models":
            result = models_only(folder)
        elif mode in ("fleet", "fleet-pages", "fleet-fresh", "fleet-prepared"):
            for f in ("events.jsonl", "state.json"):
                (folder / f).unlink(missing_ok=True)
            result = run_fleet(folder, page=mode == "fleet-pages", fresh=mode == "fleet-fresh",
                               prepared=mode == "fleet-prepared")
        else:
            result = run_single(folder, int(sys.argv[4]))
        print(json.dumps(result))
