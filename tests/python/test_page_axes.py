"""Every tick label of every chart on the pages is a number or a name, whatever matplotlib draws it:
a formula that reaches the SVG unrendered ("$\\mathdefault{10^{1}}$") is neither."""
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import quorvel
from quorvel.status_page import statistic_chart
from test_diagnosis_report import synthetic
from test_report import request_for, synthetic_result

pytest.importorskip("matplotlib")

SVG = "{http://www.w3.org/2000/svg}"


def tick_labels(page):
    """(chart id, axis, label) for every tick of every inline chart of the page."""
    out = []
    for svg in re.findall(r"<svg\b.*?</svg>", page, flags=re.S):
        root = ET.fromstring(svg)
        for group in root.iter(f"{SVG}g"):
            axis = re.fullmatch(r"([xy])tick_\d+", group.get("id", ""))
            if axis:
                text = "".join(t for e in group.iter(f"{SVG}text") for t in e.itertext()).strip()
                out.append((root.get("id"), axis.group(1), text))
    return out


def is_number(label):
    try:
        float(label.replace("\N{MINUS SIGN}", "-"))
    except ValueError:
        return False
    return True


def assert_numbers_or_names(page, names=(), numeric_axes="y"):
    labels = tick_labels(page)
    assert labels, "no tick labels found"
    for chart, axis, label in labels:
        if not label:
            continue  # matplotlib leaves some minor ticks unlabelled
        assert "$" not in label and "\\" not in label, (chart, axis, label)
        if axis in numeric_axes:
            assert is_number(label), (chart, axis, label)
        else:
            assert is_number(label) or label in names, (chart, axis, label)
    return labels


def wide_diagnosis(n=400, m=6):
    """A diagnosis whose statistic spans six decades and one of whose contributions dwarfs the
    rest: both charts take a log scale."""
    result = synthetic(n, m=m)
    rng = np.random.default_rng(3)
    result["statistic"] = 10.0 ** rng.uniform(-3, 3, n)
    result["alarm"] = result["statistic"] >= result["limit"]
    result["isolated"][:] = False
    result["isolated"][result["alarm"], 2] = True
    rbc = rng.uniform(0.5, 2.0, (n, m))
    rbc[:, 2] = 1e4
    result["rbc"] = rbc
    return result


def test_the_diagnosis_page_shows_numbers_on_its_log_axes():
    names = [f"F-{j}" for j in range(6)]
    page = quorvel.diagnosis_report(wide_diagnosis(), names=names)
    labels = assert_numbers_or_names(page, names)
    charts = {c for c, _, _ in labels}
    assert "statistic-chart" in charts and any(c.startswith("rbc-chart") for c in charts)
    assert "mathdefault" not in page


def test_the_evaluation_report_shows_numbers_on_its_axes():
    m, faulted = 8, [1, 4]
    page = quorvel.report(synthetic_result(m, 3000, faulted), request_for(m, faulted))
    # the rates chart names a variable by its position and point, a faulted one with a star
    names = [f"{i} P:{i:03d}" + (" *" if i in faulted else "") for i in range(m)]
    labels = assert_numbers_or_names(page, names, numeric_axes="")
    assert {c for c, _, _ in labels} >= {"rates-chart", "error-chart"}
    assert "mathdefault" not in page


def test_the_status_chart_shows_numbers_and_times():
    times = [f"2020-01-01 00:{i:02d}:00" for i in range(40)]
    values = np.linspace(-0.5, 3.0, 40)  # a negative tick label too
    svg = statistic_chart(times, values, 2.5, "FAI")
    assert_numbers_or_names(svg, times, numeric_axes="y")
    assert "mathdefault" not in svg
