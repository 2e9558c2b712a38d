"""The local-CSV historical query written as the plain pandas steps.

This is the reference the module's native paths (file loading, long table,
direct reshaping) must equal exactly; tests/test_api.py and
tests/test_api_native.py compare against it.
"""

import csv
import datetime as dt
import os

import pandas as pd

INTRADAY = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
DAILY = INTRADAY[:5]
RENAME = {
    "time_key": "DATE",
    "generic_ticker": "ID",
    "ticker": "TICKER",
    "value": "VALUE",
    "open": "PX_OPEN",
    "high": "PX_HIGH",
    "low": "PX_LOW",
    "close": "PX_LAST",
    "volume": "PX_VOLUME",
    "num_trds": "NUM_TRDS",
}


def measures_of(csv_path):
    return INTRADAY if "K_1D" not in csv_path else DAILY


def flex(text):
    for layout in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d %H", "%Y-%m-%d"):
        try:
            return dt.datetime.strptime(text, layout)
        except ValueError:
            pass
    raise ValueError(f"Unable to parse date string: '{text}' with any of the defined formats.")


def read_row(path, row):
    with open(path) as f:
        rows = csv.reader(f)
        for _ in range(row):
            record = next(rows)
    return record


def load(path):
    """One data file in either header layout (the principal level of a
    two-header file)."""
    if "open" in read_row(path, 1):
        return pd.read_csv(path)
    if "open" not in read_row(path, 2):
        raise ValueError(f"Unsupported layout of data file {path!r}")
    data = pd.read_csv(path, header=[0, 1], index_col=[0])
    volumes = {}
    for lvl in data.columns.get_level_values(0).unique():
        if lvl != "meta":
            volumes[lvl] = data.xs(lvl, level=0, axis=1).dropna()["volume"].sum()
    return data.xs(max(volumes, key=volumes.get), level=0, axis=1).reset_index()


def adjust_rolls(data):
    """Back-adjustment at every contract change, in place (integer prices of a
    table with a roll become float64)."""
    switched = (data["ticker"] != data["ticker"].shift(1)).astype(int)
    rows = []
    for r in data.index[switched > 0]:
        if r != 0:
            rows += [r - 1, r]
    if not rows:
        return
    for col in ("close", "open", "high", "low"):
        if data[col].dtype.kind in "iu":
            data[col] = data[col].astype("float64")
    roll = data.loc[rows]
    assert len(roll) % 2 == 0, "roll records should be an even number"
    for i in range(1, len(roll), 2):
        factor = roll.iloc[i]["close"] / roll.iloc[i - 1]["close"]
        for col in ("close", "open", "high", "low"):
            data.loc[: roll.index[i - 1], col] *= factor


def long_table(tickers, flds, start, end, root, convention="end"):
    frames = []
    for ticker in tickers:
        folder = os.path.join(os.path.normpath(root), ticker)
        if "K_1D" in root:
            data = load(folder + "/ohlcv.csv")
        else:
            names = [n for n in os.listdir(folder) if ".csv" in n]
            if names:
                lo, hi = flex(start).date(), flex(end).date()
            dates = {
                n: dt.datetime.strptime(n[-14:].replace(".csv", ""), "%Y-%m-%d") for n in names
            }
            loaded = [load(folder + "/" + n) for n in sorted(names) if lo <= dates[n].date() <= hi]
            loaded = [f for f in loaded if len(f)]
            if not loaded:
                raise ValueError(
                    f"There is no historical data for {ticker} within time range: "
                    f"[{start} - {end}]!"
                )
            data = pd.concat(loaded).sort_values(by=["time_key"], kind="stable")
        lower = start
        if convention == "start":
            lower = (flex(start) - dt.timedelta(minutes=1)).strftime("%Y-%m-%d %H:%M:%S")
        data = data[(data["time_key"] >= lower) & (data["time_key"] <= end)].copy()
        data["time_key"] = pd.to_datetime(data["time_key"])
        data = data.dropna().reset_index(drop=True)
        if "ticker" in data.columns:
            adjust_rolls(data)
        data["generic_ticker"] = ticker
        frames.append(data.copy())
    return pd.concat(frames, axis=0).rename(columns=RENAME)


def wide_table(bars, flds, measures):
    id_vars = ["DATE", "ID"] + [c for c in ("TICKER", "VALUE") if c in bars.columns]
    melted = bars.melt(
        id_vars=id_vars, value_vars=measures, var_name="FLDS", value_name="ActualValue"
    )
    table = melted.pivot_table(index=["FLDS", "DATE"], columns="ID", values="ActualValue")
    return table.reindex(index=measures, level=0).loc[flds, :]


def query(tickers, flds, start, end, csv_path, bar_convention="end", return_ohlcv=False):
    measures = measures_of(csv_path)
    assert set(flds) <= set(measures)
    bars = long_table(tickers, flds, start, end, csv_path, bar_convention)
    return bars if return_ohlcv else wide_table(bars, flds, measures)
