"""Volume indicators: kelvane_data.ta.volume against the same computation
written as plain pandas expressions, side by side, on one trading day of
minute bars (390 rows) and on 1,000,000 rows.

Prints the time per call of each and the speed-up (pandas time / ours).
Targets: at least 10x on 390 rows, at least 4x on 1,000,000 rows."""

import sys
import timeit

import numpy as np
import pandas as pd

from kelvane_data.ta import volume

EPS = np.finfo(np.float64).eps
TARGETS = {390: 10.0, 1_000_000: 4.0}


# The indicators as plain pandas expressions (what the module's results equal).
def pd_signed(series, initial):
    sign = np.sign(series.diff())
    sign.iloc[0] = initial
    return sign


def pd_clv(high, low, close):
    hl = high - low
    hl = hl.mask(hl == 0, EPS)
    return ((close - low) - (high - close)) / hl


def pd_ema(series, n):
    y = series.astype("float64")
    seed = y.iloc[:n].mean()
    y.iloc[: n - 1] = np.nan
    y.iloc[n - 1] = seed
    return y.ewm(span=n, adjust=False).mean()


def pd_obv(h, lo, c, v):
    return (pd_signed(c, 1) * v).cumsum()


def pd_ad(h, lo, c, v):
    return (pd_clv(h, lo, c) * v).cumsum()


def pd_adosc(h, lo, c, v):
    line = pd_ad(h, lo, c, v)
    return pd_ema(line, 3) - pd_ema(line, 10)


def pd_cmf(h, lo, c, v):
    return (pd_clv(h, lo, c) * v).rolling(20).sum() / v.rolling(20).sum()


INDICATORS = [
    ("obv", lambda h, lo, c, v: volume.obv(c, v), pd_obv),
    ("ad", volume.ad, pd_ad),
    ("adosc", volume.adosc, pd_adosc),
    ("cmf", volume.cmf, pd_cmf),
]


def make_bars(n, seed=1):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 0.05, n))
    spread = np.abs(rng.normal(0, 0.05, n))
    frame = pd.DataFrame(
        {
            "high": close + spread,
            "low": close - spread,
            "close": close,
            "volume": rng.integers(100, 10_000, n).astype(float),
        },
        index=pd.date_range("2024-01-02 09:30", periods=n, freq="min"),
    )
    return frame["high"], frame["low"], frame["close"], frame["volume"]


def best_time(fn, args, budget):
    """Best time per call over repeated runs sized to about `budget` seconds."""
    fn(*args)  # warm up
    once = timeit.timeit(lambda: fn(*args), number=1)
    number = max(1, int(budget / 5 / max(once, 1e-7)))
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=5)) / number


def main():
    failed = []
    print(f"pandas {pd.__version__}, numpy {np.__version__}")
    for n, target in TARGETS.items():
        bars = make_bars(n)
        budget = 0.5 if n < 10_000 else 3.0
        print(f"\n{n:,} rows (target >= {target:g}x)")
        print(f"  {'indicator':<10}{'kelvane':>14}{'pandas':>14}{'speed-up':>11}")
        for name, ours, theirs in INDICATORS:
            pd.testing.assert_series_equal(
                ours(*bars), theirs(*bars), check_exact=True, check_names=False
            )
            t_ours = best_time(ours, bars, budget)
            t_pandas = best_time(theirs, bars, budget)
            ratio = t_pandas / t_ours
            flag = "" if ratio >= target else "  BELOW TARGET"
            if flag:
                failed.append(f"{name} at {n:,} rows")
            print(
                f"  {name:<10}{t_ours * 1e6:>12.1f}us{t_pandas * 1e6:>12.1f}us{ratio:>10.1f}x{flag}"
            )
    if failed:
        print("\nbelow target: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
