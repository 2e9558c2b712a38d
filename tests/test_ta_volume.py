"""kelvane_data.ta.volume: OBV, A/D, ADOSC and CMF.

The native results are compared bit for bit with the plain pandas expressions
(tests/ta_reference.py) on generated bars."""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from kelvane_data.ta import volume

sys.path.insert(0, os.path.dirname(__file__))
import ta_reference as ref  # noqa: E402


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def series(*values, **kw):
    return pd.Series([float(v) for v in values], **kw)


def flat_bars(n):
    """high 12, low 10, close 12, volume 100 on every row: clv is 1 everywhere."""
    return series(*[12] * n), series(*[10] * n), series(*[12] * n), series(*[100] * n)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_names_and_docs():
    names = [k for k in vars(volume) if not k.startswith("__")]
    assert names[:11] == [
        "Optional",
        "np",
        "Series",
        "verify_series",
        "get_drift",
        "get_offset",
        "non_zero_range",
        "signed_series",
        "_apply_offset",
        "_handle_fills",
        "ema",
    ]
    assert set(names[11:]) == {"obv", "ad", "adosc", "cmf"}
    assert volume.np is np and volume.Series is pd.Series
    assert volume.__doc__ == "Volume indicators: OBV, A/D Line, A/D Oscillator, Chaikin Money Flow."
    docs = {
        "obv": "On-Balance Volume (OBV).",
        "ad": "Accumulation/Distribution Line (AD).",
        "adosc": "Chaikin A/D Oscillator: EMA(fast) - EMA(slow) of AD line.",
        "cmf": "Chaikin Money Flow (CMF).",
    }
    for name, doc in docs.items():
        assert getattr(volume, name).__doc__.endswith("\n\n" + doc)
    assert volume.obv.__doc__.startswith(
        "obv(close: Series, volume: Series, offset: int = None, **kwargs) -> Optional[Series]"
    )


# ---------------------------------------------------------------------------
# Documented examples
# ---------------------------------------------------------------------------


def test_obv_example():
    result = volume.obv(series(10, 11, 11, 9), series(100, 200, 300, 400))
    assert result.tolist() == [100.0, 300.0, 300.0, -100.0]
    assert result.name == "OBV" and result.category == "volume"


def test_ad_example_and_flat_bar():
    result = volume.ad(series(12, 12), series(10, 10), series(11, 12), series(100, 100))
    assert result.tolist() == [0.0, 100.0]
    assert result.name == "AD" and result.category == "volume"
    # high == low: divided by the epsilon range, not by zero.
    flat = volume.ad(series(10, 12), series(10, 10), series(10, 12), series(100, 100))
    assert np.isfinite(flat).all() and flat.tolist() == [0.0, 100.0]


def test_obv_missing_volume_continues_the_running_sum():
    result = volume.obv(series(10, 11, 12, 13), series(100, np.nan, 300, 400))
    assert result.iloc[0] == 100 and np.isnan(result.iloc[1])
    assert result.iloc[2:].tolist() == [400.0, 800.0]


def test_refused_input_gives_none():
    close = series(10, 11)
    assert volume.obv(close, None) is None
    assert volume.obv([10, 11], close) is None
    assert volume.ad(close, close, close, None) is None
    assert volume.adosc(close, close, None, close) is None
    assert volume.cmf(*flat_bars(19)) is None  # shorter than the default length 20


def test_offset_rules():
    close, vol = series(10, 11, 11, 9), series(100, 200, 300, 400)
    shifted = volume.obv(close, vol, offset=1.7)
    assert shifted.iloc[1:].tolist() == [100.0, 300.0, 300.0] and np.isnan(shifted.iloc[0])
    assert volume.obv(close, vol, offset=-1).iloc[:3].tolist() == [300.0, 300.0, -100.0]
    msg = r"^Argument 'offset' has incorrect type \(expected int, got str\)$"
    with pytest.raises(TypeError, match=msg):
        volume.obv(close, vol, offset="1")
    # The offset is checked even when an input is refused.
    with pytest.raises(TypeError, match=r"expected int, got list"):
        volume.cmf(None, None, None, None, offset=[1])


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({}, "ADOSC_3_10"),
        ({"fast": 0, "slow": -5}, "ADOSC_3_10"),
        ({"fast": 12, "slow": 5}, "ADOSC_12_5"),
        ({"fast": 2.9, "slow": 4.2}, "ADOSC_2_4"),
        ({"fast": None, "slow": 0.5}, "ADOSC_3_10"),
        ({"fast": True}, "ADOSC_1_10"),
    ],
)
def test_adosc_periods_and_names(rng, kwargs, name):
    h, lo, c, v = ref.bars(rng, 40)
    result = volume.adosc(h, lo, c, v, **kwargs)
    fast, slow = (int(x) for x in name.split("_")[1:])
    ref.assert_identical(result, ref.adosc(h, lo, c, v, fast, slow).rename(name))
    assert result.category == "volume"


def test_cmf_examples():
    result = volume.cmf(*flat_bars(20))
    assert result.name == "CMF_20" and result.category == "volume"
    assert result.iloc[:19].isna().all() and result.iloc[19] == 1.0
    short = volume.cmf(*flat_bars(6), length=2.9)
    assert short.name == "CMF_2" and np.isnan(short.iloc[0]) and (short.iloc[1:] == 1.0).all()
    assert volume.cmf(*flat_bars(30), length=-4).name == "CMF_20"
    h, lo, c, _ = flat_bars(4)
    zero = volume.cmf(h, lo, c, series(0, 0, 0, 0), length=2)  # 0/0: missing, nothing raised
    assert zero.isna().all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: volume.obv(s), "obv() missing 1 required positional argument: 'volume'"),
        (
            lambda s: volume.ad(s),
            "ad() missing 3 required positional arguments: 'low', 'close', and 'volume'",
        ),
        (
            lambda s: volume.cmf(s, s),
            "cmf() missing 2 required positional arguments: 'close' and 'volume'",
        ),
        (
            lambda s: volume.obv(s, s, 1, 2),
            "obv() takes from 2 to 3 positional arguments but 4 were given",
        ),
        (lambda s: volume.obv(s, s, close=s), "obv() got multiple values for argument 'close'"),
        (
            lambda s: volume.adosc(s, s, s, s, fast="3"),
            "Argument 'fast' has incorrect type (expected int, got str)",
        ),
        (
            lambda s: volume.adosc(s, s, s, s, slow=[1]),
            "Argument 'slow' has incorrect type (expected int, got list)",
        ),
        (
            lambda s: volume.cmf(s, s, s, s, length="2"),
            "Argument 'length' has incorrect type (expected int, got str)",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(series(1, 2, 3))
    assert str(info.value) == message


def test_series_by_keyword():
    h, lo, c, v = flat_bars(25)
    by_name = volume.cmf(volume=v, close=c, low=lo, high=h, length=5)
    ref.assert_identical(by_name, volume.cmf(h, lo, c, v, 5))


# ---------------------------------------------------------------------------
# Helpers are called through the module globals, at call time
# ---------------------------------------------------------------------------


@pytest.fixture
def record(monkeypatch):
    """Replaces volume.<name> by a wrapper that records each call's arguments."""
    calls = {}

    def install(name):
        original = getattr(volume, name)
        calls[name] = []

        def wrapper(*args, **kwargs):
            calls[name].append((args, kwargs))
            return original(*args, **kwargs)

        monkeypatch.setattr(volume, name, wrapper)
        return calls[name]

    return install


def test_extra_keyword_reaches_handle_fills_once(record):
    fills = record("_handle_fills")
    close, vol = series(10, 11, 11, 9), series(100, np.nan, 300, 400)
    result = volume.obv(close, vol, fillna=0.5)
    assert [kw for _, kw in fills] == [{"fillna": 0.5}]
    assert result.iloc[1] == 0.5 and result.name == "OBV"


def test_adosc_passes_offset_and_extras_to_the_oscillator_only(rng, record):
    fills, offsets = record("_handle_fills"), record("_apply_offset")
    ads = record("ad")
    h, lo, c, v = ref.bars(rng, 30)
    result = volume.adosc(h, lo, c, v, offset=2, extra=1)
    assert ads == [((), {"high": h, "low": lo, "close": c, "volume": v})]
    assert [kw for _, kw in fills] == [{}, {"extra": 1}]
    assert [args[1] for args, _ in offsets] == [0, 2]
    ref.assert_identical(result, ref.adosc(h, lo, c, v, 3, 10).shift(2).rename("ADOSC_3_10"))


def test_rebound_helpers_are_used(rng, record, monkeypatch):
    h, lo, c, v = ref.bars(rng, 50, missing=0.05)
    ranges, signs, emas = record("non_zero_range"), record("signed_series"), record("ema")
    ref.assert_identical(volume.ad(h, lo, c, v), ref.ad(h, lo, c, v))
    ref.assert_identical(volume.cmf(h, lo, c, v, length=7), ref.cmf(h, lo, c, v, 7))
    ref.assert_identical(volume.obv(c, v), ref.obv(c, v))
    ref.assert_identical(volume.adosc(h, lo, c, v), ref.adosc(h, lo, c, v, 3, 10))
    assert len(ranges) == 3 and len(signs) == 1
    assert [kw["length"] for _, kw in emas] == [3, 10]

    monkeypatch.setattr(volume, "verify_series", lambda s, *a: None)
    assert volume.obv(c, v) is None
    monkeypatch.setattr(volume, "get_offset", lambda x: "later")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        volume.obv(c, v)
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        volume.obv(None, None)  # the offset is checked before the None test


def test_get_offset_result_is_truncated(rng, monkeypatch):
    h, lo, c, v = ref.bars(rng, 12)
    monkeypatch.setattr(volume, "get_offset", lambda x: 1.9)
    ref.assert_identical(volume.ad(h, lo, c, v), ref.ad(h, lo, c, v).shift(1))


# ---------------------------------------------------------------------------
# Differential: native results equal the pandas expressions exactly
# ---------------------------------------------------------------------------

CASES = [
    dict(n=1),
    dict(n=2),
    dict(n=3),
    dict(n=5, missing=0.3),
    dict(n=25),
    dict(n=60, missing=0.08),
    dict(n=200, runs=True),
    dict(n=200, runs=True, missing=0.05, flat=0.1),
    dict(n=150, flat=0.3, zero_volume=True),
    dict(n=120, integer=True, runs=True),
    dict(n=90, integer=True, flat=0.2, zero_volume=True),
    dict(n=500, missing=0.02),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: "-".join(f"{k}{v}" for k, v in c.items()))
def test_indicators_match_pandas(rng, case):
    h, lo, c, v = ref.bars(rng, **case)
    n = len(c)
    ref.assert_identical(volume.obv(c, v), ref.obv(c, v))
    ref.assert_identical(volume.ad(h, lo, c, v), ref.ad(h, lo, c, v))
    for length in (1, 2, 3, 5, 20, 49):
        result = volume.cmf(h, lo, c, v, length=length)
        if n < length:
            assert result is None
        else:
            ref.assert_identical(result, ref.cmf(h, lo, c, v, length))
    for fast, slow in ((3, 10), (1, 2), (2, 3), (5, 4), (12, 26)):
        if n >= max(fast, slow):
            ref.assert_identical(
                volume.adosc(h, lo, c, v, fast=fast, slow=slow), ref.adosc(h, lo, c, v, fast, slow)
            )


def test_infinities_and_signed_zeros():
    h = series(1, np.inf, 3, 4, 5, 6, 7)
    lo = series(0, 1, -np.inf, 2, 3, 4, 5)
    c = series(0.5, 2, 2, 3, -0.0, 5, 6)
    v = series(-0.0, 10, np.inf, 5, 0, -0.0, 2)
    ref.assert_identical(volume.obv(c, v), ref.obv(c, v))
    ref.assert_identical(volume.ad(h, lo, c, v), ref.ad(h, lo, c, v))
    for length in (1, 2, 3):
        ref.assert_identical(volume.cmf(h, lo, c, v, length=length), ref.cmf(h, lo, c, v, length))
    ref.assert_identical(volume.adosc(h, lo, c, v, fast=2, slow=3), ref.adosc(h, lo, c, v, 2, 3))


def test_inputs_outside_the_native_route_match_pandas(rng):
    h, lo, c, v = ref.bars(rng, 30, missing=0.1)
    # Another index on one input: pandas aligns.
    v_shifted = v.copy()
    v_shifted.index = v.index + pd.Timedelta(minutes=3)
    ref.assert_identical(volume.obv(c, v_shifted), ref.obv(c, v_shifted))
    ref.assert_identical(volume.cmf(h, lo, c, v_shifted, length=4), ref.cmf(h, lo, c, v_shifted, 4))
    # Object, float32 and nullable columns, integers too large for exact float math.
    v_obj = v.astype(object)
    pd.testing.assert_series_equal(volume.obv(c, v_obj), ref.obv(c, v_obj), check_exact=True)
    h32, l32 = h.astype(np.float32), lo.astype(np.float32)
    pd.testing.assert_series_equal(
        volume.ad(h32, l32, c, v), ref.ad(h32, l32, c, v), check_exact=True
    )
    v_nullable = v.astype("Float64")
    pd.testing.assert_series_equal(
        volume.ad(h, lo, c, v_nullable), ref.ad(h, lo, c, v_nullable), check_exact=True
    )
    big = pd.Series([2**60 + 1, 2**60 + 3, 2**60 + 2, 2**60 + 2], dtype=np.int64)
    vol = pd.Series([1.0, 2.0, 3.0, 4.0])
    ref.assert_identical(volume.obv(big, vol), ref.obv(big, vol))
    ref.assert_identical(volume.ad(big + 5, big - 5, big, vol), ref.ad(big + 5, big - 5, big, vol))

    class Sub(pd.Series):
        pass

    ref.assert_identical(pd.Series(volume.obv(Sub(c), v)), ref.obv(c, v))


def test_equal_indexes_of_separate_series():
    # Separately built Series with equal labels combine without alignment; the
    # result carries the close column's index (its name here), as in pandas.
    rng = np.random.default_rng(3)
    n = 50
    cols = [pd.Series(rng.uniform(1, 2, n)) for _ in range(4)]
    h, lo, c, v = cols
    c.index = pd.RangeIndex(n, name="bar")
    for result, expected in [
        (volume.obv(c, v), ref.obv(c, v)),
        (volume.ad(h, lo, c, v), ref.ad(h, lo, c, v)),
        (volume.cmf(h, lo, c, v, length=4), ref.cmf(h, lo, c, v, 4)),
        (volume.adosc(h, lo, c, v), ref.adosc(h, lo, c, v, 3, 10)),
    ]:
        ref.assert_identical(result, expected)
        assert result.index.name == "bar"


def test_empty_series():
    empty = pd.Series([], dtype=float)
    with pytest.raises(IndexError):
        volume.obv(empty, empty)  # the first row takes the initial sign: pandas refuses
    ref.assert_identical(volume.ad(empty, empty, empty, empty), ref.ad(empty, empty, empty, empty))


def test_concurrent_calls_agree(rng):
    h, lo, c, v = ref.bars(rng, 20_000, missing=0.01)
    expected = volume.cmf(h, lo, c, v)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: volume.cmf(h, lo, c, v), range(8)))
    for result in results:
        ref.assert_identical(result, expected)
