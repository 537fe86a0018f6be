"""The request's own pieces that need no service: isnumber, argument binding, the sample."""
import json
import pathlib

import pytest

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "limits, expected",
    [
        (["120"], True),
        (["-5"], True),
        (["--5"], True),
        (["5-"], True),
        (["-10", "50"], True),
        ([], True),
        (["\u0663\u0664"], True),  # Arabic-Indic digits are decimal digits
        (["\u00b2"], True),  # superscript two: a digit to str.isdigit
        ([""], False),
        (["-"], False),
        (["", "5"], False),
        (["1.5"], False),
        (["+5"], False),
        (["1e3"], False),
        ([" 5"], False),
        (["5", "0.5"], False),
        (["\u2155"], False),  # vulgar fraction: numeric, not a digit
    ],
)
def test_isnumber(limits, expected):
    assert quorvel.isnumber(limits) is expected


def test_isnumber_stops_at_the_first_failing_entry():
    # the second entry is no text: it is never looked at
    assert quorvel.isnumber(["x", 5]) is False
    with pytest.raises(AttributeError):
        quorvel.isnumber(["5", 5])


@pytest.mark.parametrize("fname", ["cleanmain", "isnumber"])
def test_one_argument_functions_reject_other_counts_and_keywords(fname):
    f = getattr(quorvel, fname)
    with pytest.raises(TypeError, match=rf"^{fname}\(\) takes exactly one argument \(0 given\)$"):
        f()
    with pytest.raises(TypeError, match=rf"^{fname}\(\) takes exactly one argument \(2 given\)$"):
        f([], [])
    with pytest.raises(TypeError, match=rf"^{fname}\(\) takes no keyword arguments$"):
        f(x=[])


def test_get_history_value_binds_three_arguments_by_position_or_name(monkeypatch):
    f = quorvel.get_history_value
    with pytest.raises(TypeError, match=r"^get_history_value\(\) takes exactly 3 positional arguments \(2 given\)$"):
        f("a", "b")
    with pytest.raises(TypeError, match=r"^get_history_value\(\) takes exactly 3 positional arguments \(4 given\)$"):
        f("a", "b", 1, 2)
    with pytest.raises(TypeError, match=r"^get_history_value\(\) got an unexpected keyword argument 'step'$"):
        f("a", "b", 1, step=2)
    with pytest.raises(TypeError, match=r"^get_history_value\(\) got multiple values for keyword argument 'points'$"):
        f("a", "b", 1, points="a")
    # all three by name get as far as the settings
    monkeypatch.delenv("QUORVEL_HISTORIAN_HOST", raising=False)
    with pytest.raises(RuntimeError, match="QUORVEL_HISTORIAN_HOST"):
        f(interval=1, time="a,b", points="p")


def test_sample_request_is_the_devstack_text():
    assert quorvel.info_str == (ROOT / "devstack" / "sample_request.json").read_text(encoding="utf-8")
    info = json.loads(quorvel.info_str)
    assert list(info) == ["Test_Data", "Model_id", "number_sample", "number_fault_variable", "dead", "limit",
                          "low_f", "high_f", "condition", "Test_Type", "Limit_Value", "uplow", "number", "K"]
    assert len(info["Test_Data"]["points"].split(",")) == 14
    assert len(info["Test_Data"]["time"].split(";")) == 7
    assert info["condition"].count("\n") == 6
