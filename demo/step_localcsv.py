"""Local CSV bars: wide and long tables from intraday and daily stores, rolls back-adjusted

Generates a store of 1-minute bars (three stocks, one of them in the two-header
file layout, and a continuous futures series KV1 that rolls every four trading
days) and a daily store, then queries them with get_historical_data.
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
from sample_stores import write_daily_store, write_intraday_store  # noqa: E402

from kelvane_data.from_localcsv import api  # noqa: E402


def show(title, frame, rows=8):
    print(f"\n{title}  ({frame.shape[0]} rows x {frame.shape[1]} columns)")
    with pd.option_context("display.width", 120, "display.max_columns", 12):
        print(frame.head(rows).to_string())


def run(ctx):
    base = os.path.join(ctx.work_dir, "localcsv")
    intraday = write_intraday_store(os.path.join(base, "bars_1m"))
    daily = write_daily_store(os.path.join(base, "K_1D"))
    ctx.state["intraday_store"] = intraday
    print(f"intraday store: {intraday}")
    print(f"daily store:    {daily}")

    wide = api.get_historical_data(
        ["ALFA", "BRVO", "KV1"],
        ["PX_LAST", "PX_VOLUME"],
        "2024-03-05",
        "2024-03-06 23:59:59",
        intraday,
    )
    show("Wide result: rows (FLDS, DATE), one column per ticker", wide)

    start, end = "2024-03-04", "2024-03-22 23:59:59"
    bars = api.get_historical_data(["KV1"], [], start, end, intraday, return_ohlcv=True)
    rolls = bars.index[bars["TICKER"] != bars["TICKER"].shift(1)][1:]
    show("Long result of the continuous series KV1 (TICKER = contract of the row)", bars, 5)
    # The raw series as stored, for comparison with the back-adjusted one.
    folder = os.path.join(intraday, "KV1")
    raw = pd.concat([pd.read_csv(os.path.join(folder, n)) for n in sorted(os.listdir(folder))])
    raw_close = raw.set_index(pd.to_datetime(raw["time_key"]))["close"].reindex(bars["DATE"])
    print("\nRolls: raw closes of the old contract's last bar and the new one's first bar;")
    print("every earlier price is multiplied by their ratio")
    for r in rolls:
        old, new = raw_close.iloc[r - 1], raw_close.iloc[r]
        print(
            f"  {bars.at[r, 'DATE']}  {bars.at[r - 1, 'TICKER']} {old:9.2f} -> "
            f"{bars.at[r, 'TICKER']} {new:9.2f}   factor {new / old:.6f}"
        )

    daily_wide = api.get_historical_data(
        ["ALFA", "CHRL"], ["PX_OPEN", "PX_LAST"], "2024-01-02", "2024-01-31", daily
    )
    show("Daily store, January 2024 (PX_LAST rows)", daily_wide.loc["PX_LAST"], 5)
    for convention in ("end", "start"):
        first = api.get_historical_data(
            ["ALFA"],
            ["PX_LAST"],
            "2024-03-05 09:33",
            "2024-03-05 09:35:00",
            intraday,
            bar_convention=convention,
        )
        show(f"bar_convention={convention!r}, start 09:33: first bar kept", first, 1)

    fig, ax = plt.subplots(figsize=(11, 5))
    position = range(len(bars))  # bar number: no gaps for nights and weekends
    ax.plot(position, raw_close.to_numpy(), lw=0.8, color="tab:gray", label="raw (as stored)")
    ax.plot(position, bars["PX_LAST"].to_numpy(), lw=0.9, color="tab:blue", label="back-adjusted")
    for r in rolls:
        ax.axvline(r, color="tab:red", lw=0.6, ls="--")
    ticks = list(range(0, len(bars), 390 * 2))
    ax.set_xticks(ticks, [bars["DATE"].iloc[t].strftime("%m-%d") for t in ticks])
    ax.set_title("KV1 continuous futures, 1-minute closes: raw vs back-adjusted at rolls (dashed)")
    ax.set_ylabel("price")
    ax.legend()
    fig.tight_layout()
    path = ctx.chart_path("localcsv_roll_adjustment.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\nchart: {path}")
