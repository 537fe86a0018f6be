"""Batches of evaluations: the local pool and a Dask LocalCluster against the stand-ins."""
import contextlib
import json
import os
import pathlib
import pickle
import secrets
import signal
import struct
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

import quorvel
from helpers_eval import MODEL_1953, sample_request
from plant_server import CLEANING_PATH
from quorvel._evaluation import Packed, unpacked
from quorvel._portable import portable
from quorvel._progress import progress_report
from tds_server import TdsServer
from fixtures_tds import MODELS_DIR, standin_tls, test_pki

distributed = pytest.importorskip("distributed")

NOT_PCA = "pls-7"
DEAD_SERVICE_TIME = "2019-11-02 08:00:00,2019-11-03 08:00:00"  # the stand-in drops this one


def drawn(**changes):
    """The sample over one day, with fault sizes drawn from a range, so that the seed matters."""
    return sample_request(low_f=",".join(["1"] * 14), high_f=",".join(["6"] * 14), **changes)


def requests_of_every_kind():
    return [
        drawn(),
        drawn(Model_id="no-such-model"),
        drawn(time="2019-11-01 20:17:47,2019-11-02 20:17:47", number_fault_variable=2),
        drawn(Model_id=NOT_PCA),
        drawn(time=DEAD_SERVICE_TIME),
        drawn(),  # the same request again: only its seed differs
    ]


def serial(requests, seeds):
    """The loop a batch stands for, in this process."""
    out = []
    for request, seed in zip(requests, seeds):
        np.random.seed(seed)
        try:
            out.append(quorvel.cleanmain(request))
        except Exception as exc:
            out.append(exc)
    return out


def assert_same_entries(got, expected):
    assert len(got) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        if isinstance(e, BaseException):
            assert (type(g), str(g)) == (type(e), str(e)), f"entry {i}"
        else:
            assert g == e, f"entry {i}"


@pytest.fixture(scope="module")
def stack(_plant_server_process, tmp_path_factory):
    """The stand-ins with a non-PCA model, the settings pointing at them, and a `config`
    module on the import path that a fresh worker process finds by itself."""
    password = secrets.token_urlsafe(12)
    plant = _plant_server_process
    settings_dir = tmp_path_factory.mktemp("settings")
    (settings_dir / "config.py").write_text(f"_CLEAN_IP = {plant.address!r}\n")
    with TdsServer(user="sa", password=password, models_dir=MODELS_DIR, tls=standin_tls()) as db, \
            pytest.MonkeyPatch.context() as mp:
        db.add_model(NOT_PCA, json.dumps(dict(MODEL_1953, algorithm="PLS")))
        # Set here too, so that the worker processes started for the module inherit it.
        for name, value in dict(QUORVEL_DB_HOST=f"127.0.0.1:{db.port}", QUORVEL_DB_USER="sa",
                                QUORVEL_DB_PASSWORD=password, QUORVEL_DB_NAME="alert",
                                QUORVEL_DB_CA_FILE=str(test_pki().ca_file)).items():
            mp.setenv(name, value)
        import config

        mp.setattr(config, "_CLEAN_IP", plant.address)
        mp.syspath_prepend(str(settings_dir))
        yield types.SimpleNamespace(db=db, plant=plant, password=password, settings_dir=settings_dir)


@pytest.fixture
def service(stack):
    """The plant stand-in, dropping the one request of the dead-service period."""
    stack.plant.reset()
    stack.plant.set_drop(True, path=CLEANING_PATH, matching=DEAD_SERVICE_TIME.split(",")[0])
    yield stack.plant
    stack.plant.reset()


@pytest.fixture(scope="module")
def cluster(stack):
    # The scheduler's HTTP server on a port of its own: the default 8787 may be another run's.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                  env={"QUORVEL_THREADS": "1"}) as cl:
        yield cl


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


def own_children():
    """Processes whose parent is this one, less multiprocessing's shared resource tracker."""
    from multiprocessing import resource_tracker

    tracker = getattr(resource_tracker._resource_tracker, "_pid", None)
    me, found = str(os.getpid()), set()
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                status = (entry / "status").read_text()
            except OSError:
                continue
            if f"\nPPid:\t{me}\n" in status and int(entry.name) != tracker:
                found.add(int(entry.name))
    return found


def open_descriptors():
    """This process's descriptors, less the pipe to the resource tracker (kept for the process's life)."""
    from multiprocessing import resource_tracker

    tracker, found = getattr(resource_tracker._resource_tracker, "_fd", None), {}
    for fd in os.listdir("/proc/self/fd"):
        if tracker is not None and int(fd) == tracker:
            continue
        try:
            found[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass
    return found


def settled(before, now, seconds=10.0):
    """`now()` once it equals `before`, or what it is when `seconds` have passed (the stand-ins
    close their end of a finished connection a moment later)."""
    deadline = time.monotonic() + seconds
    while (value := now()) != before and time.monotonic() < deadline:
        time.sleep(0.05)
    return value


def wait_for_requests(plant, n, seconds=60.0):
    deadline = time.monotonic() + seconds
    while len(plant.requests) < n:
        assert time.monotonic() < deadline, "the evaluations never reached the cleaning service"
        time.sleep(0.02)


# ---------------------------------------------------------------- the local pool

@pytest.mark.parametrize("workers, seeds", [(1, None), (3, [11, 3, 3, 0, 2**32 - 1, 12])])
def test_local_batch_equals_the_serial_seeded_calls(service, workers, seeds):
    requests = requests_of_every_kind()
    ticks = []
    got = quorvel.evaluate_many(requests, seeds, workers=workers, progress=lambda *a: ticks.append(a))
    expected = serial(requests, seeds or range(len(requests)))
    assert_same_entries(got, expected)
    assert got[0]["CleanOrNot"] is True and got[0] != got[5]  # same request, another seed
    assert isinstance(got[1], IndexError) and got[3] is None and isinstance(got[4], ConnectionError)
    assert ticks == [(i, len(requests)) for i in range(1, len(requests) + 1)]


def test_no_process_or_descriptor_left_after_a_batch_or_ctrl_c(service, sigint_raises):
    children, fds = own_children(), open_descriptors()
    assert isinstance(quorvel.evaluate_many([drawn()] * 4, workers=3, progress=False)[0], dict)
    assert settled(children, own_children) == children
    assert settled(fds, open_descriptors) == fds

    # every evaluation hangs on the cleaning service until Ctrl-C
    delay = 120
    service.set_delay(delay, path=CLEANING_PATH)
    service.clear_requests()
    interrupter = threading.Thread(target=lambda: (wait_for_requests(service, 2), os.kill(os.getpid(), signal.SIGINT)))
    started = time.monotonic()
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        quorvel.evaluate_many([drawn()] * 6, workers=2, progress=False)
    interrupter.join()
    assert time.monotonic() - started < delay  # it did not wait for the running evaluations
    assert len(service.requests) == 2  # nothing started after Ctrl-C
    assert settled(children, own_children) == children
    service.reset()  # the stand-in lets go of the abandoned connections
    assert settled(fds, open_descriptors) == fds


def test_a_local_worker_killed_mid_batch_costs_a_retry(service):
    requests = [drawn()] * 4
    service.set_delay(0.5, path=CLEANING_PATH)
    children = own_children()
    out = []
    runner = threading.Thread(target=lambda: out.append(quorvel.evaluate_many(requests, workers=2, progress=False)))
    runner.start()
    wait_for_requests(service, 1)
    os.kill(min(own_children() - children), signal.SIGKILL)
    runner.join(120)
    service.reset()
    assert_same_entries(out[0], serial(requests, range(4)))


class KillsItsWorker:
    """A request that ends the worker process that unpickles it."""

    def __reduce__(self):
        return os._exit, (3,)


def test_a_request_that_kills_its_worker_fails_alone(service):
    requests = [drawn(), KillsItsWorker(), drawn(), drawn(time="2019-11-01 20:17:47,2019-11-02 20:17:47")]
    got = quorvel.evaluate_many(requests, workers=2, progress=False)
    assert isinstance(got[1], RuntimeError) and "ended abruptly" in str(got[1])
    del requests[1], got[1]
    assert_same_entries(got, serial(requests, [0, 2, 3]))


# ---------------------------------------------------------------- a Dask cluster

def test_cluster_batch_equals_the_serial_seeded_calls(service, client, stack):
    requests = requests_of_every_kind()
    got = quorvel.evaluate_many(requests, client=client, progress=False)
    assert_same_entries(got, serial(requests, range(len(requests))))
    assert isinstance(got[1], IndexError) and got[3] is None and isinstance(got[4], ConnectionError)
    assert all(stack.password.encode() not in pickle.dumps(entry) for entry in got)


def test_a_cluster_worker_killed_mid_batch_still_yields_every_entry(service, client):
    requests = [drawn(), drawn(time="2019-11-01 20:17:47,2019-11-02 20:17:47")] * 3
    service.set_delay(0.5, path=CLEANING_PATH)
    out = []
    runner = threading.Thread(target=lambda: out.append(quorvel.evaluate_many(requests, client=client, progress=False)))
    runner.start()
    wait_for_requests(service, 1)
    busy = [address for address, keys in client.processing().items() if keys]
    pids = client.run(os.getpid)
    os.kill(pids[busy[0]], signal.SIGKILL)
    runner.join(180)
    service.reset()
    assert_same_entries(out[0], serial(requests, range(len(requests))))
    client.wait_for_workers(2, timeout=60)  # the nanny brings the killed worker back


def test_a_message_holding_the_password_leaves_the_worker_masked(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", "s3cret-Pw")
    exc = portable(quorvel.OperationalError("login as sa/s3cret-Pw refused"))
    assert b"s3cret-Pw" not in pickle.dumps(exc)
    assert type(exc) is quorvel.OperationalError and "refused" in str(exc)


def exact(value):
    """A value as it is to the bit: the type of everything, the keys' order, each float's bytes."""
    if type(value) is dict:
        return [(k, exact(v)) for k, v in value.items()]
    if type(value) is list:
        return ["list", [exact(v) for v in value]]
    if type(value) is float:
        return ["float", struct.pack("<d", value)]
    return [type(value).__name__, value]


def test_a_result_crosses_processes_exactly_with_its_floats_as_arrays():
    nan, inf = float("nan"), float("inf")
    result = {"k": 2, "fdr_variable": [0, 0], "far_variable": [0.5, -0.0], "Reconstruction_precision": [nan, -inf],
              "error_data": [[0.1, -0.0, 5e-324], [1e300, nan, 2.0]], "test_data": [[1.0], [2.0, 3.0]],
              "mixed": [[1.0, 2], [3.0, 4.0]], "flags": [True, 1.0], "no_rows": [[], []], "empty": [],
              "time": 0.25, "CleanOrNot": True, "note": None}
    expected = exact(result)
    packed = Packed(dict(result))
    # the lists of floats and the rectangular tables of them travel as arrays, nothing else does
    assert sorted(packed.arrays) == ["Reconstruction_precision", "error_data", "far_variable", "no_rows"]
    assert exact(unpacked(pickle.loads(pickle.dumps(packed)))) == expected


def test_a_local_batch_gives_the_serial_result_to_the_type_and_bit(service):
    # the second faults no variable: its rates are integer zeros, which must not come back as floats
    requests = [drawn(), sample_request(low_f=",".join(["0"] * 14), number_fault_variable=0)]
    got = quorvel.evaluate_many(requests, [4, 4], workers=1, progress=False)
    expected = serial(requests, [4, 4])
    assert all(type(e) is dict for e in expected), expected
    assert type(expected[1]["fdr_variable"][0]) is int
    assert [exact(g) for g in got] == [exact(e) for e in expected]


@pytest.mark.parametrize("progress, terminal, bar", [
    (None, False, False), (None, True, True), (True, False, True), (False, True, False),
])
def test_the_progress_bar_shows_on_a_terminal_or_when_asked(monkeypatch, capsys, progress, terminal, bar):
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal)
    report = progress_report(progress, 2)
    report.tick()
    report.tick()
    report.close()
    assert ("2/2" in capsys.readouterr().err) is bar


def test_a_progress_callable_gets_done_and_total():
    calls = []
    report = progress_report(lambda done, total: calls.append((done, total)), 2)
    report.tick()
    report.tick()
    report.close()
    assert calls == [(1, 2), (2, 2)]


def test_without_dask_a_client_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"quorvel\[dask\]"):
        quorvel.evaluate_many([drawn()], client=object())


@pytest.mark.parametrize("call, error", [
    (lambda: quorvel.evaluate_many(drawn()), TypeError),
    (lambda: quorvel.evaluate_many([{}, {}], seeds=[1]), ValueError),
    (lambda: quorvel.evaluate_many([{}], workers=0), ValueError),
    (lambda: quorvel.evaluate_many([{}], workers=True), ValueError),
    (lambda: quorvel.evaluate_many([{}], workers=2, client=object()), ValueError),
    (lambda: quorvel.evaluate_many([{}], progress="yes"), TypeError),
])
def test_arguments_are_checked_before_anything_runs(call, error):
    with pytest.raises(error):
        call()


def test_an_empty_batch_is_an_empty_list():
    assert quorvel.evaluate_many([]) == []


# ---------------------------------------------------------------- the command line

def run_batch(tmp_path, env, lines, *options):
    source, target = tmp_path / "requests.jsonl", tmp_path / "results.jsonl"
    source.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "quorvel", "batch", str(source), "-o", str(target), *options],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    written = target.read_text(encoding="utf-8").splitlines() if target.exists() else None
    return done, written


def test_the_batch_command_on_a_jsonl_file(service, stack, tmp_path):
    good = drawn()
    lines = [json.dumps(good), "", json.dumps(drawn(Model_id="no-such-model")),
             json.dumps(drawn(Model_id=NOT_PCA)), "{not json"]
    env = dict(os.environ, PYTHONPATH=str(stack.settings_dir))
    done, written = run_batch(tmp_path, env, lines, "--workers", "2", "--seed", "5")
    assert done.returncode == 1, done.stderr
    first, unknown, not_pca, bad = (json.loads(w) for w in written)
    (expected,) = serial([good], [5])
    assert first == json.loads(json.dumps(expected))
    assert unknown == {"error": "IndexError", "message": "no model with id 'no-such-model' in [alert].[dbo].[Model_CFG]"}
    assert not_pca is None and bad["error"] == "JSONDecodeError"
    assert "4 evaluations: 1 succeeded, 1 not PCA, 2 failed" in done.stderr
    assert "line 3: IndexError" in done.stderr and "line 5: JSONDecodeError" in done.stderr
    assert "Traceback" not in done.stderr


def processes_in_group(pgid):
    found = set()
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                found.add(int(entry.name))
    return found


def test_ctrl_c_at_the_terminal_ends_the_batch_command_and_its_workers(service, stack, tmp_path, sigint_raises):
    """SIGINT to the whole process group, as a terminal sends it."""
    source = tmp_path / "requests.jsonl"
    source.write_text((json.dumps(drawn()) + "\n") * 6, encoding="utf-8")
    service.set_delay(120, path=CLEANING_PATH)
    service.clear_requests()
    proc = subprocess.Popen([sys.executable, "-m", "quorvel", "batch", str(source), "-o", str(tmp_path / "out.jsonl"),
                             "--workers", "2"], env=dict(os.environ, PYTHONPATH=str(stack.settings_dir)),
                            cwd=tmp_path, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for_requests(service, 2)
        os.killpg(proc.pid, signal.SIGINT)
        sent = time.monotonic()
        _, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    service.reset()
    assert proc.returncode == 130 and "Traceback" not in err, err
    assert took < 3.0  # "within about a second", with room for a loaded machine
    assert settled(set(), lambda: processes_in_group(proc.pid)) == set()
    assert not (tmp_path / "out.jsonl").exists()


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_the_workers_of_a_killed_caller_end_with_it(service, stack, tmp_path, how):
    """A caller of evaluate_many killed mid-batch takes its workers with it (they would otherwise
    run on under PID 1, holding their semaphores)."""
    service.set_delay(120, path=CLEANING_PATH)
    service.clear_requests()
    script = tmp_path / "caller.py"
    script.write_text("import json, sys, quorvel\n"
                      f"requests = [json.loads({json.dumps(json.dumps(drawn()))})] * 6\n"
                      "if __name__ == '__main__':\n"
                      "    quorvel.evaluate_many(requests, workers=2, progress=False)\n", encoding="utf-8")
    proc = subprocess.Popen([sys.executable, str(script)], env=dict(os.environ, PYTHONPATH=str(stack.settings_dir)),
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for_requests(service, 2, seconds=20)
        workers = processes_in_group(proc.pid) - {proc.pid}
        assert len(workers) >= 2  # the two workers (and the resource tracker)
        proc.send_signal(how)
        proc.wait(30)
        assert settled(set(), lambda: processes_in_group(proc.pid), seconds=10) == set()
    finally:
        for pid in processes_in_group(proc.pid):
            os.kill(pid, signal.SIGKILL)
        service.reset()


def test_a_pool_stopped_while_a_result_is_half_sent_leaves_no_thread_behind():
    """A worker ended in the middle of sending its result leaves part of a message in the result
    pipe; the pool's manager thread waits for the rest, and the interpreter for that thread at
    exit (Ctrl-C then hangs the batch command). Here the half message is written as a worker
    would have, and the pool stopped as Ctrl-C stops it."""
    from quorvel import _local_pool

    pool = _local_pool.pool(1)
    assert pool.submit(abs, -1).result(timeout=60) == 1
    manager = pool._executor_manager_thread
    fd = pool._result_queue._writer.fileno()
    os.write(fd, struct.pack("!i", 1 << 20) + b"\x80\x04" * 8)  # a header for 1 MiB, and 16 bytes of it
    time.sleep(0.2)  # the manager thread reads the header and waits for the rest
    try:
        _local_pool._stop(pool)
        manager.join(10)
        assert not manager.is_alive()
    finally:
        if manager.is_alive():  # let it go, so that this process can still exit
            os.set_blocking(fd, False)
            with contextlib.suppress(BlockingIOError):
                os.write(fd, bytes(1 << 20))
            manager.join(10)


def start_dask(tmp_path, *argv, env):
    return subprocess.Popen([sys.executable, "-m", "dask", *argv, "--no-dashboard"], env=env, cwd=tmp_path,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_the_batch_command_on_a_dask_deployment(service, stack, tmp_path):
    """A scheduler without any of the settings, a worker holding them, and a client without
    the database's: the request on line i still gets seed BASE + i, and the run exits 0."""
    bare = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "PYTHONPATH"))}
    scheduler_file = tmp_path / "scheduler.json"
    procs = []
    try:
        procs.append(start_dask(tmp_path, "scheduler", "--host", "127.0.0.1", "--port", "0",
                                "--scheduler-file", str(scheduler_file), env=bare))
        procs.append(start_dask(tmp_path, "worker", "--scheduler-file", str(scheduler_file), "--host", "127.0.0.1",
                                "--nworkers", "1", "--nthreads", "1",
                                env=dict(os.environ, PYTHONPATH=str(stack.settings_dir), QUORVEL_THREADS="1")))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and procs[0].poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        good = drawn()
        done, written = run_batch(tmp_path, dict(bare, PYTHONPATH=str(stack.settings_dir)),
                                  [json.dumps(good)] * 2, "--scheduler", address, "--seed", "4")
    finally:
        for proc in reversed(procs):
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    assert done.returncode == 0, done.stderr
    assert [json.loads(w) for w in written] == [json.loads(json.dumps(e)) for e in serial([good] * 2, [4, 5])]
    assert "2 evaluations: 2 succeeded, 0 not PCA, 0 failed" in done.stderr
