"""The terminal summary and the report page, on results made here (the browser test looks at the page)."""
import html.parser
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from quorvel.summary import summary_text, table_text, variable_rows

SIZE_BOUND = 2_000_000  # bytes


def synthetic_result(m, n, faulted, seed=0):
    """A result shaped like the engine's: m variables, n rows, rates and errors for the faulted ones."""
    rng = np.random.default_rng(seed)
    errors = np.zeros((m, n))
    for v in faulted:
        errors[v] = rng.normal(0.0, 2.0 + v, size=n)
        errors[v, :: 997] = -50.0  # a few misses far out in the tail
    errors = np.round(errors, 3)
    fdr = [round(0.9 + 0.001 * v, 3) if v in faulted else 0.0 for v in range(m)]
    far = [0.004 if v in faulted else 0.0 for v in range(m)]
    return {"k": 2, "fdr_variable": fdr, "far_variable": far,
            "Reconstruction_precision": [round(float(np.abs(e).mean()), 3) for e in errors],
            "error_data": errors.tolist(), "time": "2020-01-01 00:00:00", "BeforeCleanSamNum": n + 10,
            "AfterCleanSamNum": n, "CleanOrNot": True}


def request_for(m, faulted):
    return {"Model_id": "m-test", "Test_Type": "SPE", "Limit_Value": 2.5, "K": 2,
            "Test_Data": {"points": ",".join(f"P:{i:03d}" for i in range(m)),
                          "time": "2020-01-01 00:00:00,2020-01-02 00:00:00"},
            "low_f": ",".join("10" if v in faulted else "0" for v in range(m)),
            "high_f": ",".join("20" if v in faulted else "0" for v in range(m))}


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


def test_a_million_rows_give_a_page_under_the_bound():
    m, n = 14, 1_000_000
    faulted = list(range(13))  # more than the page draws histograms for
    result = synthetic_result(m, n, faulted)
    page = quorvel.report(result, request_for(m, faulted))
    size = len(page.encode("utf-8"))
    assert size < SIZE_BOUND, size
    assert page.count('id="error-chart"') == 1
    assert "The first 12 of the 13 faulted variables are drawn" in page
    # The statistics table has every faulted variable, its sample count N.
    assert page.count("<td class=num>1000000</td>") == 13
    del result


def test_page_is_one_file_that_fetches_nothing():
    result = synthetic_result(5, 2000, [1, 3])
    page = quorvel.report(result, request_for(5, [1, 3]), seed=5, elapsed=1.25)
    parser = Tags()
    parser.feed(page)
    tags = [t for t, _ in parser.tags]
    for tag in ("script", "link", "img", "iframe", "object", "embed", "image", "audio", "video"):
        assert tag not in tags, tag
    for _, attrs in parser.tags:
        for name, value in attrs.items():
            # References inside the page ("#id", the charts' shared tick marks) fetch nothing.
            if name in ("src", "href", "xlink:href", "action", "srcset", "poster") and not value.startswith("#"):
                pytest.fail(f"{name}={value!r} in the page")
    assert "@import" not in page and "@font-face" not in page
    assert all(ref.startswith("#") for ref in re.findall(r"url\(([^)]*)\)", page))
    csp = [a for t, a in parser.tags if t == "meta" and a.get("http-equiv") == "Content-Security-Policy"]
    assert csp and csp[0]["content"].startswith("default-src 'none'")
    assert tags.count("svg") == 2


BIDI = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f\u061c"


def bidi_request(m, faulted):
    """A request whose id, test and point names carry unterminated bidirectional controls."""
    request = request_for(m, faulted)
    request["Model_id"] = "m\u202e-1 (plant 7)"
    request["Test_Type"] = "SPE\u2067"
    names = [f"P:{i:03d}" for i in range(m)]
    names[faulted[0]] = "\u202eTE:" + BIDI
    request["Test_Data"]["points"] = ",".join(names)
    return request


def test_bidi_controls_stay_inside_isolates_and_are_written_out_where_none_can_be():
    page = quorvel.report(synthetic_result(4, 200, [1, 3]), bidi_request(4, [1, 3]))
    title = re.search(r"<title>(.*?)</title>", page).group(1)
    assert title == "Model test of model m\\u202e-1 (plant 7) - quorvel report"
    svgs = re.findall(r"<svg.*?</svg>", page, flags=re.S)
    assert len(svgs) == 2 and not any(ch in svg for svg in svgs for ch in BIDI)
    assert "1 \\u202eTE:" + "".join(f"\\u{ord(c):04x}" for c in BIDI) in svgs[0]
    # In the text of the page every control sits in an isolate of its own.
    body = re.sub(r"<svg.*?</svg>", "", page[page.index("<body>"):], flags=re.S)
    outside = re.sub(r"<bdi>[^<]*</bdi>", "", body)
    assert not any(ch in outside for ch in BIDI)
    assert body.count(BIDI) == 3  # the facts, the table, the statistics


def test_summary_table_marks_the_faulted_and_aligns_columns():
    result = synthetic_result(3, 50, [2])
    request = request_for(3, [2])
    request["Test_Data"]["points"] = "温度:TE01,P\x1b[31m,B"
    text = table_text(variable_rows(result, request))
    lines = text.splitlines()
    assert lines[0].split() == ["#", "point", "faulted", "fault", "range", "detection", "false", "alarm",
                                "recon.", "error"]
    assert lines[3].split()[:5] == ["2", "B", "*", "10", "to"]
    assert "\x1b" not in text and "P\\x1b[31m" in text  # a terminal escape is shown, not obeyed
    # Wide characters take two columns: every line's number columns end at the same place.
    widths = {len(line) + sum(1 for ch in line if "\u4e00" <= ch <= "\u9fff") for line in lines}
    assert len(widths) == 1


def test_summary_without_the_request_infers_the_faulted_variables():
    result = synthetic_result(4, 20, [0, 2])
    text = summary_text(result)
    assert "* faulted variables (inferred from the rates): 0, 2" in text
    assert "model:" not in text and "test: ?, limit ?, components k = 2" in text
    assert "samples: 30 before cleaning, 20 after (20 tested)" in text


@pytest.mark.parametrize("bad, message", [
    (None, "no result to show"),
    ([], "is a mapping"),
    ({"fdr_variable": [1]}, "no 'far_variable'"),
    ({"fdr_variable": [1], "far_variable": [1], "Reconstruction_precision": [1], "error_data": 5},
     "'error_data' is not a list"),
    ({"fdr_variable": [1], "far_variable": [1, 2], "Reconstruction_precision": [1], "error_data": [[]]},
     "'far_variable' has 2 entries"),
])
def test_report_refuses_what_is_not_a_result(bad, message):
    with pytest.raises(ValueError, match=message):
        quorvel.report(bad)


def test_non_finite_errors_are_counted_not_drawn():
    result = synthetic_result(2, 100, [1])
    result["error_data"][1][:10] = [float("nan")] * 5 + [float("inf")] * 5
    page = quorvel.report(result, request_for(2, [1]))
    row = page[page.index('<table id="error-table">'):]
    row = row[row.index("<tbody>"):row.index("</tbody>")]
    assert row.endswith("<td class=num>10</td></tr>")  # the "not finite" column


def test_without_matplotlib_the_report_says_what_to_install():
    code = textwrap.dedent("""
        import sys
        sys.modules["matplotlib"] = None  # as if it were not installed
        import quorvel
        result = {"fdr_variable": [0], "far_variable": [0], "Reconstruction_precision": [0], "error_data": [[0.0]]}
        try:
            quorvel.report(result)
        except ImportError as e:
            print(type(e).__name__, e)
    """)
    support = pathlib.Path(__file__).resolve().parent / "support"  # its config module
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(support)), cwd=support)
    assert "pip install 'quorvel[report]'" in done.stdout, done.stderr
