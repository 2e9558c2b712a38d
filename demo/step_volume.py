"""Volume indicators: OBV, A/D, ADOSC and CMF of one ticker's 1-minute bars

Reads a week of ALFA's bars from the local intraday store written by the
local-CSV step (or, when that step has not run, generates a week of bars), then
computes the four indicators of kelvane_data.ta.volume and charts them under
the price.
"""

import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kelvane_data.ta import volume  # noqa: E402

TICKER = "ALFA"
START, END = "2024-03-04", "2024-03-08 23:59:59"


def generated_bars(days=5, minutes=390, seed=11):
    """A week of simple 1-minute bars (random walk, volume heavier at open and close)."""
    rng = np.random.default_rng(seed)
    n = days * minutes
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.0006, n)))
    wiggle = np.abs(rng.normal(0, 0.0004, n)) * close
    minute = np.tile(np.arange(minutes), days)
    shape = 1 + 2 * np.exp(-minute / 30) + np.exp((minute - minutes) / 30)
    times = [
        pd.Timestamp(f"2024-03-0{4 + d} 09:31") + pd.Timedelta(minutes=m)
        for d in range(days)
        for m in range(minutes)
    ]
    return pd.DataFrame(
        {
            "DATE": times,
            "PX_HIGH": (close + wiggle * rng.uniform(0, 1, n)).round(2),
            "PX_LOW": (close - wiggle * rng.uniform(0, 1, n)).round(2),
            "PX_LAST": close.round(2),
            "PX_VOLUME": (rng.integers(1, 40, n) * 100 * shape).round(),
        }
    )


def load_bars(ctx):
    store = ctx.state.get("intraday_store")
    if store:
        from kelvane_data.from_localcsv import api

        bars = api.get_historical_data([TICKER], [], START, END, store, return_ohlcv=True)
        if len(bars):
            print(f"{TICKER} bars from the local store {store}")
            return bars.reset_index(drop=True)
    print("no local store from an earlier step: generated bars are used")
    return generated_bars()


def run(ctx):
    bars = load_bars(ctx)
    high, low, close, vol = (bars[c] for c in ("PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"))
    print(f"{len(bars)} bars, {bars['DATE'].iloc[0]} to {bars['DATE'].iloc[-1]}")

    started = time.perf_counter()
    results = [
        volume.obv(close, vol),
        volume.ad(high, low, close, vol),
        volume.adosc(high, low, close, vol),
        volume.cmf(high, low, close, vol),
    ]
    elapsed = time.perf_counter() - started
    print(f"four indicators computed in {elapsed * 1e3:.2f} ms")
    table = pd.concat([bars["DATE"], close] + results, axis=1)
    with pd.option_context("display.width", 120, "display.float_format", "{:,.3f}".format):
        print(table.tail(6).to_string(index=False))
    print("categories:", sorted({r.category for r in results}))

    fig, axes = plt.subplots(
        5, 1, figsize=(11, 11), sharex=True, gridspec_kw={"height_ratios": [2, 1, 1, 1, 1]}
    )
    position = np.arange(len(bars))  # bar number: no gaps for nights
    axes[0].plot(position, close.to_numpy(), lw=0.8, color="black")
    axes[0].set_title(f"{TICKER} 1-minute closes with volume indicators")
    axes[0].set_ylabel("price")
    colours = ["tab:blue", "tab:green", "tab:purple", "tab:orange"]
    for ax, result, colour in zip(axes[1:], results, colours, strict=True):
        ax.plot(position, result.to_numpy(), lw=0.8, color=colour)
        ax.axhline(0, color="gray", lw=0.5)
        ax.set_ylabel(result.name)
    ticks = list(range(0, len(bars), 390))
    axes[-1].set_xticks(
        ticks, [pd.Timestamp(bars["DATE"].iloc[t]).strftime("%m-%d") for t in ticks]
    )
    fig.tight_layout()
    path = ctx.chart_path("volume_indicators.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\nchart: {path}")
