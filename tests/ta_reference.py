"""Plain pandas evaluations of the ta helpers and volume indicators, and an
exact (bit-for-bit) Series comparison.  The native fast paths must match these."""

import numpy as np
import pandas as pd

EPS = 2.220446049250313e-16


def signed_series(series, initial=None):
    sign = np.sign(series.diff())
    if initial is not None:
        sign.iloc[0] = initial
    return sign


def non_zero_range(high, low):
    diff = high - low
    zero = diff == 0
    if not zero.to_numpy().any():
        return diff
    if diff.dtype.kind in "iub":  # pandas 2.2's mask would cast EPS to the integer 0
        diff = diff.astype("float64")
    return diff.mask(zero, EPS)


def ema(series, length):
    y = series.astype("float64")
    seed = y.iloc[:length].mean()
    y.iloc[: length - 1] = np.nan
    y.iloc[length - 1] = seed
    return y.ewm(span=length, adjust=False).mean()


def clv(high, low, close):
    return ((close - low) - (high - close)) / non_zero_range(high, low)


def obv(close, volume):
    return (signed_series(close, initial=1) * volume).cumsum().rename("OBV")


def ad(high, low, close, volume):
    return (clv(high, low, close) * volume).cumsum().rename("AD")


def adosc(high, low, close, volume, fast, slow):
    line = ad(high, low, close, volume)
    return (ema(line, fast) - ema(line, slow)).rename(f"ADOSC_{fast}_{slow}")


def cmf(high, low, close, volume, length):
    flow = clv(high, low, close) * volume
    raw = flow.rolling(length).sum() / volume.rolling(length).sum()
    return raw.rename(f"CMF_{length}")


def assert_identical(result, expected):
    """Equal Series (index, name, dtype, values) with float values equal bit for bit."""
    pd.testing.assert_series_equal(result, expected, check_exact=True)
    a = np.asarray(result.to_numpy(), dtype=np.float64)
    b = np.asarray(expected.to_numpy(), dtype=np.float64)
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    assert np.array_equal(nan_a, nan_b)
    assert np.array_equal(a[~nan_a].view(np.int64), b[~nan_b].view(np.int64))


def bars(rng, n, *, missing=0.0, flat=0.0, runs=False, integer=False, zero_volume=False):
    """Generated OHLCV columns: high >= close >= low, optional missing values,
    rows with high == low, constant runs, integer dtype, zero-volume stretches."""
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    spread = np.abs(rng.normal(0, 1, n))
    high = close + spread * rng.uniform(0, 1, n)
    low = close - spread * rng.uniform(0, 1, n)
    volume = rng.integers(0, 5000, n).astype(float)
    if runs and n > 4:
        for start in rng.integers(0, n - 1, max(1, n // 8)):
            stop = min(n, start + int(rng.integers(2, 8)))
            for col in (close, high, low, volume):
                col[start:stop] = col[start]
    if flat:
        rows = rng.uniform(size=n) < flat
        high[rows] = low[rows] = close[rows]
    if zero_volume and n > 3:
        start = int(rng.integers(0, n - 2))
        volume[start : start + 3] = 0
    if integer:
        high, low, close = (np.round(x).astype(np.int64) for x in (high, low, close))
        high, low = np.maximum(high, close), np.minimum(low, close)
        volume = volume.astype(np.int64)
    cols = {"high": high, "low": low, "close": close, "volume": volume}
    if missing and not integer:
        for name in cols:
            cols[name] = cols[name].copy()
            cols[name][rng.uniform(size=n) < missing] = np.nan
    index = pd.date_range("2024-01-02 09:30", periods=n, freq="min")
    frame = pd.DataFrame(cols, index=index)
    return frame["high"], frame["low"], frame["close"], frame["volume"]
