"""Local-CSV historical bars: `get_historical_data` against the plain pandas
procedure of the same steps, side by side, on intraday stores of 500, 2,000
and 10,000 day files (20 tickers, 390 one-minute bars per file, one of the
tickers a continuous futures series that rolls every 20 days).

The plain pandas procedure per ticker: one `read_csv` per selected day file,
one concatenation, the sort by bar time, the same text filter, `to_datetime`,
`dropna`, renumbering, the roll adjustment; then one concatenation of the
tickers, the rename, and for the wide result the melt, `pivot_table`,
`reindex` and `.loc`.

Every measurement runs in a fresh interpreter (the files are in the page
cache: they were just written), which reports the call's wall time and its
peak resident memory (ru_maxrss) above the memory held before the call.

Targets:
- at 2,000 files, `get_historical_data` at least 10 times faster than the
  pandas procedure, for the wide and the long result alike;
- time per file at 10,000 files within 1.3 times the time per file at 500;
- peak memory of the call no more than twice the sum of the result's size
  and the files' bytes: 2 x (result + files).

Usage: python bench/bench_localcsv.py [--sizes 500,2000,10000] [--keep DIR]
Exits non-zero when a target is missed.
"""

import argparse
import datetime as dt
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

TICKERS = 20
MINUTES = 390
FIRST_DAY = dt.date(2022, 1, 3)
FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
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
SPEEDUP_TARGET = 10.0
SCALING_TARGET = 1.3
MEMORY_FACTOR = 2.0


# ---------------------------------------------------------------------------
# Store
# ---------------------------------------------------------------------------


def write_store(root, days, seed=5):
    """20 tickers x `days` day files of 390 minute bars; the last ticker is a
    futures series whose files carry the contract code."""
    rng = np.random.default_rng(seed)
    minute_texts = [
        (dt.datetime(2000, 1, 1, 9, 31) + dt.timedelta(minutes=m)).strftime("%H:%M:%S")
        for m in range(MINUTES)
    ]
    tickers = [f"T{i:02d}" for i in range(TICKERS - 1)] + ["FUT1"]
    n = days * MINUTES
    for k, ticker in enumerate(tickers):
        futures = ticker == "FUT1"
        close = (20.0 + 10 * k) * np.exp(np.cumsum(rng.normal(0, 0.0006, n)))
        open_ = np.concatenate([[close[0]], close[:-1]])
        wiggle = np.abs(rng.normal(0, 0.0003, n)) * close
        volume = rng.integers(1, 400, n) * 100
        columns = {
            "open": open_.round(2),
            "high": (np.maximum(open_, close) + wiggle).round(2),
            "low": (np.minimum(open_, close) - wiggle).round(2),
            "close": close.round(2),
            "volume": volume,
            "num_trds": volume // 200 + rng.integers(1, 5, n),
        }
        header = "time_key,open,high,low,close,volume,num_trds"
        if futures:
            contract = np.repeat(np.arange(days) // 20, MINUTES)
            columns["ticker"] = np.char.add("FUTC", contract.astype(str))
            header += ",ticker"
        lines = pd.DataFrame(columns).to_csv(index=False, header=False).split("\n")
        folder = os.path.join(root, ticker)
        os.makedirs(folder)
        for d in range(days):
            day = (FIRST_DAY + dt.timedelta(days=d)).isoformat()
            chunk = lines[d * MINUTES : (d + 1) * MINUTES]
            body = "\n".join(
                f"{day} {t},{line}" for t, line in zip(minute_texts, chunk, strict=True)
            )
            with open(os.path.join(folder, f"{day}.csv"), "w") as f:
                f.write(f"{header}\n{body}\n")
    return tickers


def store_bytes(root):
    return sum(e.stat().st_size for d in os.scandir(root) for e in os.scandir(d.path))


# ---------------------------------------------------------------------------
# The plain pandas procedure
# ---------------------------------------------------------------------------


def pandas_procedure(tickers, flds, start, end, root, wide):
    lo = dt.date.fromisoformat(start[:10])
    hi = dt.date.fromisoformat(end[:10])
    frames = []
    for ticker in tickers:
        folder = os.path.join(os.path.normpath(root), ticker)
        names = sorted(
            n
            for n in os.listdir(folder)
            if ".csv" in n and lo <= dt.date.fromisoformat(n[-14:-4]) <= hi
        )
        data = pd.concat([pd.read_csv(folder + "/" + n) for n in names])
        data = data.sort_values(by=["time_key"], kind="stable")
        data = data[(data["time_key"] >= start) & (data["time_key"] <= end)].copy()
        data["time_key"] = pd.to_datetime(data["time_key"])
        data = data.dropna().reset_index(drop=True)
        if "ticker" in data.columns:
            switched = data["ticker"] != data["ticker"].shift(1)
            rows = [r for r in data.index[switched] if r != 0]
            for col in ("close", "open", "high", "low"):
                data[col] = data[col].astype("float64")
            for r in rows:
                factor = data.loc[r, "close"] / data.loc[r - 1, "close"]
                for col in ("close", "open", "high", "low"):
                    data.loc[: r - 1, col] *= factor
        data["generic_ticker"] = ticker
        frames.append(data.copy())
    bars = pd.concat(frames, axis=0).rename(columns=RENAME)
    if not wide:
        return bars
    id_vars = ["DATE", "ID"] + [c for c in ("TICKER", "VALUE") if c in bars.columns]
    melted = bars.melt(
        id_vars=id_vars, value_vars=FIELDS, var_name="FLDS", value_name="ActualValue"
    )
    table = melted.pivot_table(index=["FLDS", "DATE"], columns="ID", values="ActualValue")
    return table.reindex(index=FIELDS, level=0).loc[flds, :]


# ---------------------------------------------------------------------------
# One measurement (in a fresh interpreter)
# ---------------------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(method, shape, root, tickers, start, end):
    from kelvane_data.from_localcsv import api

    wide = shape == "wide"
    baseline = resident_bytes()
    begin = time.perf_counter()
    if method == "api":
        result = api.get_historical_data(tickers, FIELDS, start, end, root, return_ohlcv=not wide)
    else:
        result = pandas_procedure(tickers, FIELDS, start, end, root, wide)
    seconds = time.perf_counter() - begin
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {
        "seconds": seconds,
        "peak_above_baseline": peak - baseline,
        "result_bytes": int(result.memory_usage(deep=True).sum()),
        "shape": list(result.shape),
    }


def run_measurement(method, shape, root, tickers, start, end):
    args = json.dumps([method, shape, root, tickers, start, end])
    out = subprocess.run(
        [sys.executable, __file__, "--measure", args],
        capture_output=True,
        text=True,
        check=False,
    )
    if out.returncode != 0:
        raise RuntimeError(f"{method}/{shape} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="500,2000,10000")
    parser.add_argument("--keep", help="write the stores under this folder and keep them")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.measure:
        print(json.dumps(measure(*json.loads(opts.measure))))
        return 0

    sizes = [int(s) for s in opts.sizes.split(",")]
    load_start = os.getloadavg()[0]
    print(
        f"{TICKERS} tickers x days x {MINUTES} one-minute bars per file; all six fields; "
        f"{os.cpu_count()} cores; pandas {pd.__version__}"
    )
    header = (
        f"{'files':>6} {'MB':>6} {'result':>6} {'api s':>8} {'pandas s':>9} {'ratio':>6} "
        f"{'ms/file':>8} {'api peak MB':>11} {'limit MB':>8}"
    )
    results = {}
    base = opts.keep or tempfile.mkdtemp(prefix="bench_localcsv_")
    try:
        for files in sizes:
            days = files // TICKERS
            root = os.path.join(base, f"store_{files}")
            if not os.path.isdir(root):
                write_store(root, days)
            tickers = sorted(os.listdir(root))
            nbytes = store_bytes(root)
            start = FIRST_DAY.isoformat()
            end = (FIRST_DAY + dt.timedelta(days=days - 1)).isoformat() + " 23:59:59"
            for shape in ("wide", "long"):
                ours = min(
                    (run_measurement("api", shape, root, tickers, start, end) for _ in range(2)),
                    key=lambda r: r["seconds"],
                )
                plain = run_measurement("pandas", shape, root, tickers, start, end)
                results[files, shape] = (ours, plain, nbytes)
                print(
                    f"{files} files, {shape}: api {ours['seconds']:.3f} s, "
                    f"pandas {plain['seconds']:.3f} s",
                    flush=True,
                )
            if not opts.keep:
                shutil.rmtree(root)
    finally:
        if not opts.keep:
            shutil.rmtree(base, ignore_errors=True)

    failures = []
    for shape in ("wide", "long"):
        print(f"\n{shape} result")
        print(header)
        for files in sizes:
            ours, plain, nbytes = results[files, shape]
            ratio = plain["seconds"] / ours["seconds"]
            limit = MEMORY_FACTOR * (ours["result_bytes"] + nbytes)
            print(
                f"{files:>6} {nbytes / 1e6:>6.0f} {ours['result_bytes'] / 1e6:>6.0f} "
                f"{ours['seconds']:>8.3f} {plain['seconds']:>9.3f} {ratio:>6.1f} "
                f"{1000 * ours['seconds'] / files:>8.3f} "
                f"{ours['peak_above_baseline'] / 1e6:>11.0f} {limit / 1e6:>8.0f}"
            )
            if files == 2000 and ratio < SPEEDUP_TARGET:
                failures.append(f"{shape}: {ratio:.1f}x at 2,000 files (target {SPEEDUP_TARGET}x)")
            if ours["peak_above_baseline"] > limit:
                failures.append(f"{shape}: peak memory above the limit at {files} files")
        if 500 in sizes and 10000 in sizes:
            per_small = results[500, shape][0]["seconds"] / 500
            per_large = results[10000, shape][0]["seconds"] / 10000
            print(f"time per file, 10,000 vs 500 files: {per_large / per_small:.2f}x")
            if per_large > SCALING_TARGET * per_small:
                failures.append(f"{shape}: time per file grows {per_large / per_small:.2f}x")
    print("\nMB: files' bytes; result: the result's memory_usage(deep=True); ratio: pandas / api;")
    print("api peak: the call's peak resident memory above what the process held before it;")
    print(f"limit: {MEMORY_FACTOR:g} x (result + files' bytes).")
    print(
        f"load average (1 min) at the start: {load_start:.2f}, at the end: {os.getloadavg()[0]:.2f}"
    )
    for failure in failures:
        print("BELOW TARGET:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
