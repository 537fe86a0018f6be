"""A pandas DataFrame through fit_model, score and diagnose: its column names kept in the model and
checked, its index on the results; the numbers those of the same rows as a numpy array."""
import numpy as np
import pytest

import quorvel

pd = pytest.importorskip("pandas")

NAMES = ["U2FW:FT2012", "U2MS:TE3003", "温度", "P 4"]


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((400, 4)) @ rng.standard_normal((4, 4)) + 10.0
    index = pd.date_range("2024-03-01", periods=400, freq="5min", name="time")
    return pd.DataFrame(x, columns=NAMES, index=index)


def test_a_frame_round_trips_with_its_names_and_index(frame):
    model = quorvel.fit_model(frame)
    x = frame.to_numpy()
    assert model["columns"] == NAMES
    assert {k: v for k, v in model.items() if k != "columns"} == quorvel.fit_model(x)

    for test in ("T2", "SPE", "FAI"):
        s = quorvel.score(model, frame, test)
        assert isinstance(s, pd.Series) and s.name == test and s.index.equals(frame.index)
        assert s.to_numpy().tobytes() == quorvel.score(model, x, test).tobytes()
    values, counts = quorvel.score(model, frame, "SPE", return_missing=True)
    assert values.index.equals(frame.index) and counts.index.equals(frame.index) and (counts == 0).all()

    d = quorvel.diagnose(model, frame, "FAI")
    plain = quorvel.diagnose(model, x, "FAI")
    for key in ("statistic", "alarm", "reconstructed"):
        assert isinstance(d[key], pd.Series) and d[key].index.equals(frame.index)
        np.testing.assert_array_equal(d[key].to_numpy(), plain[key])
    for key in ("rbc", "isolated", "fault", "missing"):
        assert isinstance(d[key], pd.DataFrame) and d[key].index.equals(frame.index)
        assert list(d[key].columns) == NAMES
        np.testing.assert_array_equal(d[key].to_numpy(), plain[key])
    assert list(d["rbc_limit"].index) == NAMES and d["limit"] == plain["limit"]


def test_the_columns_are_checked_against_the_model_and_put_in_its_order(frame):
    model = quorvel.fit_model(frame)
    shuffled = frame[NAMES[::-1]]
    assert quorvel.score(model, shuffled, "T2").to_numpy().tobytes() == quorvel.score(model, frame, "T2").to_numpy().tobytes()
    with pytest.raises(ValueError, match=r"missing \['U2FW:FT2012'\], not in the model \['other'\]"):
        quorvel.score(model, frame.rename(columns={NAMES[0]: "other"}), "T2")
    with pytest.raises(ValueError, match="not the model's"):
        quorvel.diagnose(model, frame[NAMES[:3]], "T2")


def test_numpy_in_numpy_out_as_before(frame):
    model = quorvel.fit_model(frame.to_numpy())
    assert "columns" not in model
    assert type(quorvel.score(model, frame.to_numpy(), "T2")) is np.ndarray
    assert type(quorvel.diagnose(model, frame.to_numpy(), "T2")["rbc"]) is np.ndarray
    # a model without names takes a frame's columns as they come
    assert isinstance(quorvel.score(model, frame, "T2"), pd.Series)
