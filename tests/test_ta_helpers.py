"""kelvane_data.ta.utils and kelvane_data.ta.overlap: the helpers the volume
indicators use, checked against their plain pandas evaluation."""

import os
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from kelvane_data.ta import overlap, utils

sys.path.insert(0, os.path.dirname(__file__))
import ta_reference as ref  # noqa: E402


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


# ---------------------------------------------------------------------------
# verify_series, get_offset, get_drift
# ---------------------------------------------------------------------------


class SeriesSub(pd.Series):
    pass


def test_verify_series():
    s = pd.Series([1.0, 2.0, 3.0])
    assert utils.verify_series(s) is s
    assert utils.verify_series(s, 3) is s
    assert utils.verify_series(s, 4) is None
    assert utils.verify_series(s, None) is s
    assert utils.verify_series(pd.Series([], dtype=float)) is not None
    sub = SeriesSub([1.0])
    assert utils.verify_series(sub) is sub
    for bad in (None, [1.0, 2.0], np.array([1.0]), pd.DataFrame({"a": [1.0]}), 3):
        assert utils.verify_series(bad) is None


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, 0),
        (0, 0),
        (3, 3),
        (-2, -2),
        (2.9, 2),
        (-2.9, -2),
        (True, 1),
        (np.float64(1.7), 1),
        (np.int64(5), 5),
        (Fraction(7, 2), 3),
    ],
)
def test_get_offset(value, expected):
    result = utils.get_offset(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "value, type_name",
    [("1", "str"), ([1], "list"), (Decimal("1"), "decimal.Decimal"), (1j, "complex")],
)
def test_get_offset_refuses_non_real(value, type_name):
    with pytest.raises(TypeError, match=f"^Expected int, got {type_name}$"):
        utils.get_offset(value)


@pytest.mark.parametrize(
    "value, expected", [(None, 1), (0, 1), (-3, 1), (0.5, 0), (2, 2), (2.7, 2), (float("nan"), 1)]
)
def test_get_drift(value, expected):
    assert utils.get_drift(value) == expected


# ---------------------------------------------------------------------------
# _apply_offset, _handle_fills
# ---------------------------------------------------------------------------


def test_apply_offset():
    s = pd.Series([1.0, 2.0, 3.0], name="x")
    for offset in (0, None, 1.0, "1", True):
        assert utils._apply_offset(s, offset) is s
    pd.testing.assert_series_equal(utils._apply_offset(s, 1), s.shift(1))
    pd.testing.assert_series_equal(utils._apply_offset(s, np.int64(-1)), s.shift(-1))


def test_handle_fills():
    s = pd.Series([np.nan, 1.0, np.nan, 3.0, np.nan])
    assert utils._handle_fills(s) is s
    assert utils._handle_fills(s, other=1) is s
    pd.testing.assert_series_equal(utils._handle_fills(s, fillna=0), s.fillna(0))
    pd.testing.assert_series_equal(utils._handle_fills(s, fill_method="ffill"), s.ffill())
    pd.testing.assert_series_equal(utils._handle_fills(s, fill_method="bfill"), s.bfill())
    assert utils._handle_fills(s, fill_method=None) is s
    # fillna first, then the method (nothing left to fill).
    pd.testing.assert_series_equal(
        utils._handle_fills(s, fillna=9, fill_method="ffill"), s.fillna(9)
    )
    with pytest.raises(ValueError, match="fill_method must be 'ffill', 'bfill' or None, got 'pad'"):
        utils._handle_fills(s, fill_method="pad")


# ---------------------------------------------------------------------------
# non_zero_range, signed_series, ema: native results equal the pandas evaluation
# ---------------------------------------------------------------------------


def test_non_zero_range_and_signed_series_examples():
    high, low = pd.Series([12.0, 10.0, -0.0]), pd.Series([10.0, 10.0, 0.0])
    assert utils.non_zero_range(high, low).tolist() == [2.0, ref.EPS, ref.EPS]
    close = pd.Series([10.0, 11.0, 11.0, 9.0, np.nan, 9.0])
    result = utils.signed_series(close, initial=1)
    assert result.iloc[:4].tolist() == [1.0, 1.0, 0.0, -1.0] and result.iloc[4:].isna().all()
    assert np.isnan(utils.signed_series(close).iloc[0])


CASES = [
    dict(n=1),
    dict(n=2),
    dict(n=3),
    dict(n=9),
    dict(n=40, missing=0.1),
    dict(n=200, runs=True, flat=0.1),
    dict(n=300, missing=0.05, runs=True),
    dict(n=150, integer=True, runs=True),
    dict(n=120, zero_volume=True, flat=0.2),
]


@pytest.mark.parametrize("case", CASES)
def test_helpers_match_pandas(rng, case):
    high, low, close, volume = ref.bars(rng, **case)
    for initial in (None, 1, -1.0, 0.5):
        ref.assert_identical(
            utils.signed_series(close, initial=initial), ref.signed_series(close, initial)
        )
    ref.assert_identical(utils.non_zero_range(high, low), ref.non_zero_range(high, low))
    ref.assert_identical(
        utils.non_zero_range(high.rename("x"), low.rename("x")),
        ref.non_zero_range(high.rename("x"), low.rename("x")),
    )
    for length in (1, 2, 3, 4, 10, 21):
        for series in (close, volume):
            result = overlap.ema(series, length=length)
            if len(series) < length:
                assert result is None
            else:
                ref.assert_identical(result, ref.ema(series, length))


def test_ema_seed_and_recurrence():
    s = pd.Series([1.0, 2.0, 3.0, 4.0, 5.0], name="px")
    result = overlap.ema(s, length=3)
    assert result.name == "px" and np.isnan(result.iloc[:2]).all()
    assert result.iloc[2] == 2.0  # mean of the first three values
    assert result.iloc[3] == pytest.approx(0.5 * 4 + 0.5 * 2.0)
    assert overlap.ema(s, length=6) is None
    assert overlap.ema([1.0] * 20) is None
    assert overlap.ema(pd.Series(np.arange(12.0))).iloc[9] == 4.5  # default length 10
    assert overlap.ema(s, length=2.9).equals(overlap.ema(s, length=2))
    with pytest.raises(
        TypeError, match=r"Argument 'length' has incorrect type \(expected int, got str\)"
    ):
        overlap.ema(s, length="3")


def test_ema_gaps_after_seed(rng):
    # Missing values between observations, span 3 (the case newer pandas
    # weights differently) and others, plus infinities (missing to ewm).
    values = rng.normal(size=60)
    values[[5, 6, 7, 20, 33, 34, 50]] = np.nan
    values[[40]] = np.inf
    s = pd.Series(values)
    for length in (1, 2, 3, 4, 7):
        ref.assert_identical(overlap.ema(s, length=length), ref.ema(s, length))
    all_missing_head = pd.Series([np.nan] * 5 + list(range(10)), dtype=float)
    ref.assert_identical(overlap.ema(all_missing_head, length=3), ref.ema(all_missing_head, 3))


def test_helpers_on_other_inputs_take_the_pandas_route():
    index = pd.RangeIndex(5)
    high = pd.Series([3.0, 4.0, 4.0, 6.0, 7.0], index=index)
    low_shifted = pd.Series([1.0, 4.0, 2.0, 5.0, 3.0], index=index + 2)
    ref.assert_identical(
        utils.non_zero_range(high, low_shifted), ref.non_zero_range(high, low_shifted)
    )
    obj = high.astype(object)  # numpy's sign refuses object data: the error passes through
    with pytest.raises(TypeError):
        ref.signed_series(obj, 1)
    with pytest.raises(TypeError):
        utils.signed_series(obj, 1)
    f32 = high.astype(np.float32)
    pd.testing.assert_series_equal(utils.signed_series(f32, 1), ref.signed_series(f32, 1))
    pd.testing.assert_series_equal(overlap.ema(f32, 2), ref.ema(f32, 2))
    ints = pd.Series([3, 3, 5], dtype=np.int64)
    pd.testing.assert_series_equal(
        utils.non_zero_range(ints, ints.iloc[::-1].reset_index(drop=True)),
        ref.non_zero_range(ints, ints.iloc[::-1].reset_index(drop=True)),
    )
    with pytest.raises(IndexError):
        utils.signed_series(pd.Series([], dtype=float), 1)
