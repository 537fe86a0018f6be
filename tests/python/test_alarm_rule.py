"""One alarm rule everywhere: a statistic exactly at its limit is an alarm for every verb and function."""
import csv
import json
import warnings

import numpy as np
import pytest

import quorvel
from quorvel.cli import main

NAMES = ["a", "b", "c", "d", "e"]


def fitted(seed, n, spread, **options):
    """A model of n rows of history, and 40 fresh rows with `spread` of noise."""
    rng = np.random.default_rng(seed)
    mix = rng.standard_normal((3, 5))
    history = rng.standard_normal((n, 3)) @ mix + 0.2 * rng.standard_normal((n, 5)) + 50.0
    rows = rng.standard_normal((40, 3)) @ mix + spread * rng.standard_normal((40, 5)) + 50.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a filter's bound falls back on a short history
        return quorvel.fit_model(history, K=2, **options), rows


@pytest.fixture(scope="module")
def case():
    """A model, fresh rows, and per statistic a limit equal to one row's statistic, bit for bit."""
    return fitted(11, 600, 0.2)


KEYS = {"T2": "T2CUL_99", "SPE": "QCUL_99", "FAI": "FAICUL_99"}


def at_limit(case, test):
    """The model with its limit set to the statistic of a middle row, that row, and the alarms by
    the definition (statistic >= limit)."""
    model, rows = case
    values = quorvel.score(model, rows, test)
    row = int(np.argsort(values)[len(values) // 2])
    model = dict(model, **{KEYS[test]: float(values[row])})
    return model, rows, row, values >= values[row]


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(NAMES)
        w.writerows([[repr(v) for v in r] for r in rows.tolist()])
    return str(path)


def document(tmp_path, model):
    path = tmp_path / "model.json"
    path.write_text(json.dumps(quorvel.model_document(model, NAMES)), encoding="utf-8")
    return str(path)


def by_diagnose(tmp_path, model, rows, test, capsys):
    return quorvel.diagnose(model, rows, test)["alarm"]


def by_prepared_diagnosis(tmp_path, model, rows, test, capsys):
    return quorvel._core._PreparedDiagnosis(model, test).run(rows)["alarm"]


def by_score_verb(tmp_path, model, rows, test, capsys):
    out = tmp_path / "scores.csv"
    assert main(["score", document(tmp_path, model), write_csv(tmp_path / "rows.csv", rows), "--test", test,
                 "-o", str(out)]) == 0
    printed = capsys.readouterr().out
    with open(out, newline="") as f:
        alarm = np.array([r[2] == "1" for r in list(csv.reader(f))[1:]])
    assert f"{int(alarm.sum())} of {len(rows)} samples at or above {KEYS[test]}" in printed
    return alarm


def by_diagnose_verb(tmp_path, model, rows, test, capsys):
    out = tmp_path / "diagnosis.json"
    assert main(["diagnose", document(tmp_path, model), write_csv(tmp_path / "rows.csv", rows), "--test", test,
                 "-o", str(out)]) == 0
    capsys.readouterr()
    return np.array(json.loads(out.read_text(encoding="utf-8"))["alarm"])


def by_monitor(tmp_path, model, rows, test, capsys):
    """One monitor per row, opening on its first alarmed row."""
    alarm = []
    for i, r in enumerate(rows):
        mon = quorvel.Monitor(model, test, alarm_after=1)
        alarm.append(any(e["event"] == "open" for e in mon.update(r[None, :], [i])))
    return np.array(alarm)


@pytest.mark.parametrize("test", sorted(KEYS))
@pytest.mark.parametrize("alarms", [by_diagnose, by_prepared_diagnosis, by_score_verb, by_diagnose_verb,
                                    by_monitor])
def test_a_statistic_exactly_at_its_limit_is_an_alarm(tmp_path, capsys, case, test, alarms):
    model, rows, row, expected = at_limit(case, test)
    got = alarms(tmp_path, model, rows, test, capsys)
    assert got[row], "the row at the limit is not an alarm"
    assert got.tolist() == expected.tolist()


def alarmed_rows_of_events(events):
    """The rows alarmed, from a monitor's open and close events over rows 0, 1, ... with
    alarm_after=1 and clear_after=1: alarmed from each open's row up to its close's."""
    alarmed, since = set(), None
    for e in events:
        if e["event"] == "open":
            since = e["time"]
        elif e["event"] == "close":
            alarmed.update(range(since, e["time"]))
            since = None
    return alarmed, since


@pytest.fixture(scope="module")
def filtered_case():
    return fitted(12, 1200, 0.6, filter=0.3)


@pytest.mark.parametrize("test", sorted(KEYS))
@pytest.mark.parametrize("filtered", [False, True], ids=["rows", "filtered"])
@pytest.mark.parametrize("alarms", ["diagnose", "Monitor", "detection_accuracy"])
def test_a_statistic_exactly_at_its_limit_counts_as_an_alarm_over_a_stream(case, filtered_case, test, filtered,
                                                                          alarms):
    # A filtered model alarms on its filtered statistic at its filtered limit; the monitor and
    # the detection table count the rows as diagnose does.
    model, rows = filtered_case if filtered else case
    values = quorvel.score(model, rows, test)  # the filtered statistic for a filtered model
    row = int(np.argsort(values)[len(values) // 2])
    if filtered:
        model = dict(model, filter_limits=dict(model["filter_limits"], **{test: float(values[row])}))
    else:
        model = dict(model, **{KEYS[test]: float(values[row])})
    expected = {i for i in range(len(rows)) if values[i] >= values[row]}
    if alarms == "diagnose":
        got = set(np.flatnonzero(quorvel.diagnose(model, rows, test)["alarm"]).tolist())
    elif alarms == "Monitor":
        mon = quorvel.Monitor(model, test, alarm_after=1, clear_after=1)
        alarmed, since = alarmed_rows_of_events(mon.update(rows, list(range(len(rows)))))
        got = alarmed | (set(range(since, len(rows))) if since is not None else set())
    else:
        rate = quorvel.detection_accuracy(model, rows, {}, test)["normal"]["false_alarm_rate"]
        assert round(rate * len(rows)) == len(expected)
        return
    assert row in got and got == expected
