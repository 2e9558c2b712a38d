"""Sample local CSV stores of bars, as `kelvane_data.from_localcsv.api` reads them.

An intraday store holds one folder per ticker with one file of 1-minute bars per
trading day (file names end in the date, e.g. 2024-01-02.csv); a daily store (its
path contains "K_1D") holds one ohlcv.csv per ticker.  A continuous futures
series is stored under its generic name, and its files carry a `ticker` column
with the contract code of each bar; the contracts trade at different levels, so
the raw prices jump at every roll.

Used by the demo; tests and benchmarks may import it too.
"""

import datetime as dt
import os

import numpy as np
import pandas as pd

BAR_FIELDS = ["open", "high", "low", "close", "volume", "num_trds"]


def trading_days(first, count):
    """`count` weekdays from `first` on."""
    days, day = [], first
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day)
        day += dt.timedelta(days=1)
    return days


def _minute_bars(rng, day, level, minutes, vol_scale):
    """One day of 1-minute bars (bar-end times 09:31:00 ... ) around `level`."""
    steps = rng.normal(0.0, 0.0006, minutes)
    close = level * np.exp(np.cumsum(steps))
    open_ = np.concatenate([[level], close[:-1]])
    wiggle = np.abs(rng.normal(0.0, 0.0003, minutes)) * close
    high = np.maximum(open_, close) + wiggle
    low = np.minimum(open_, close) - wiggle
    first = dt.datetime.combine(day, dt.time(9, 31))
    times = [
        (first + dt.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S") for i in range(minutes)
    ]
    volume = rng.integers(1, 40, minutes) * vol_scale
    return pd.DataFrame(
        {
            "time_key": times,
            "open": open_.round(2),
            "high": high.round(2),
            "low": low.round(2),
            "close": close.round(2),
            "volume": volume,
            "num_trds": np.maximum(1, volume // (vol_scale * 2) + rng.integers(0, 5, minutes)),
        }
    )


def _write_two_header(path, bars, rng):
    """The same bars as two venue levels plus a "meta" level (pandas' two-row
    column header with the row index named time_key); the primary venue has
    the larger volume."""
    bars = bars.set_index("time_key")
    venues = {"XPRI": bars, "XSEC": bars.assign(volume=bars["volume"] // 4 + 1)}
    venues["XSEC"][["open", "high", "low", "close"]] += rng.choice([-0.01, 0.0, 0.01])
    frame = pd.concat(venues, axis=1)
    frame[("meta", "currency")] = "USD"
    frame.to_csv(path)


def write_intraday_store(
    root,
    tickers=("ALFA", "BRVO", "CHRL"),
    futures=("KV1",),
    first=None,
    days=15,
    minutes=390,
    two_header=("BRVO",),
    roll_every=4,
    seed=7,
):
    """Writes an intraday store under `root` and returns `root`.

    Stocks get `days` trading days of `minutes` 1-minute bars each; tickers in
    `two_header` are written in the two-header layout.  Each continuous series
    in `futures` rolls to the next contract every `roll_every` trading days;
    its contracts are priced at a carry over a common index level.
    """
    rng = np.random.default_rng(seed)
    first = first or dt.date(2024, 3, 4)
    calendar = trading_days(first, days)
    for i, ticker in enumerate(tickers):
        folder = os.path.join(root, ticker)
        os.makedirs(folder, exist_ok=True)
        level = 40.0 + 60.0 * i
        for day in calendar:
            bars = _minute_bars(rng, day, level, minutes, vol_scale=100)
            level = float(bars["close"].iloc[-1])
            path = os.path.join(folder, f"{day.isoformat()}.csv")
            if ticker in two_header:
                _write_two_header(path, bars, rng)
            else:
                bars.to_csv(path, index=False)
    month_codes = "HMUZ"
    for j, generic in enumerate(futures):
        folder = os.path.join(root, generic)
        os.makedirs(folder, exist_ok=True)
        index_level = 5000.0 + 100.0 * j
        root_code = generic.rstrip("0123456789")
        for d, day in enumerate(calendar):
            contract = d // roll_every
            code = f"{root_code}{month_codes[contract % 4]}{4 + contract // 4}"
            # Later contracts carry a premium over the index level: a jump at each roll.
            carry = 1.0 + 0.012 * (1 + contract)
            bars = _minute_bars(rng, day, index_level, minutes, vol_scale=10)
            index_level = float(bars["close"].iloc[-1])
            for col in ("open", "high", "low", "close"):
                bars[col] = (bars[col] * carry).round(2)
            bars["ticker"] = code
            bars.to_csv(os.path.join(folder, f"{generic}_{day.isoformat()}.csv"), index=False)
    return root


def write_daily_store(root, tickers=("ALFA", "BRVO", "CHRL"), first=None, days=120, seed=11):
    """Writes a daily store (one ohlcv.csv per ticker) and returns `root`;
    `root` must contain "K_1D" for the module to read it as daily."""
    if "K_1D" not in root:
        raise ValueError(f"a daily store's path must contain 'K_1D', got {root!r}")
    rng = np.random.default_rng(seed)
    calendar = trading_days(first or dt.date(2023, 10, 2), days)
    for i, ticker in enumerate(tickers):
        close = (40.0 + 60.0 * i) * np.exp(np.cumsum(rng.normal(0.0, 0.012, days)))
        open_ = np.concatenate([[close[0]], close[:-1]]) * (1 + rng.normal(0.0, 0.002, days))
        spread = np.abs(rng.normal(0.0, 0.006, days)) * close
        frame = pd.DataFrame(
            {
                "time_key": [d.isoformat() for d in calendar],
                "open": open_.round(2),
                "high": (np.maximum(open_, close) + spread).round(2),
                "low": (np.minimum(open_, close) - spread).round(2),
                "close": close.round(2),
                "volume": rng.integers(10_000, 90_000, days) * 10,
            }
        )
        os.makedirs(os.path.join(root, ticker), exist_ok=True)
        frame.to_csv(os.path.join(root, ticker, "ohlcv.csv"), index=False)
    return root
