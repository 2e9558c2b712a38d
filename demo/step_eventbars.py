"""Event study: the S&P 500 index and its E-mini future minute by minute around US CPI releases

The releases come from the offline query service with New York event times
(querykit.get_eco_calendar_data); 1-minute bars of the index and of the
continuous E-mini future (each contract held until five days before its last
trade date) come from the offline intraday library (offline/bloomberg) through
eventbars.get_intraday_bars; eventbars.filter_bars_around_events keeps the bars
from 5 minutes before to 15 minutes after each release.  The chart shows the
average price path relative to the release minute, one line per security.
The reference data is the querykit step's (ctx.state["offline_data"]), made
here when this step runs alone.
"""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
from step_querykit import offline_reference_data, with_pd_options  # noqa: E402

RELEASE = ("US", "CPI YOY Index")  # country and calendar ticker of the release studied
EVENT_TZ = "America/New_York"
START, END = "2024-01-01", "2024-03-31"  # the quarter the reference data has bars for
SECURITIES = {"spx": ("spx index", "")}  # custom name -> (parse key, pricing source)
FUTURES = {"es": ("ES", "Index", 5)}  # name -> (root, yellow key, roll days before expiry)
WINDOW = (-5, 15)  # minutes around each release


def release_paths(events):
    """Price path of every release and security in basis points of the price at
    the release minute (the open of its bar, the last price before the number)."""
    base = events[events["time_diff"] == 0].set_index(["event_datetime", "key"])["open"]
    moved = events.join(base.rename("base"), on=["event_datetime", "key"])
    moved["path_bp"] = (moved["close"] / moved["base"] - 1.0) * 1e4
    return moved


def run(ctx):
    folder = offline_reference_data(ctx)
    print(f"Reference data of the offline query service and intraday library: {folder}")
    from kelvane_data.from_bqia import eventbars as eb
    from kelvane_data.from_bqia import querykit as qk

    country, ticker = RELEASE
    calendar = qk.get_eco_calendar_data(
        qk.bq, [country], START, END, tickers=[ticker], event_timezone=EVENT_TZ
    )
    calendar = calendar[calendar["event_date"] <= pd.Timestamp(END).date()]
    print(f"\n{ticker} releases of the quarter, New York time:")
    shown = calendar.reset_index()[["ID", "EVENT_NAME", "event_datetime", "ACTUAL", "SURVEY"]]
    print(shown.assign(surprise=calendar["surprise"].to_numpy()).to_string(index=False))

    bars = eb.get_intraday_bars(SECURITIES, FUTURES, start=START, end=END, tz=EVENT_TZ)
    spans = bars.groupby(["key", "parsekey", "short_name"], sort=False)["datetime"]
    print(f"\n{len(bars)} one-minute bars (08:00 to 16:00 New York time):")
    with_pd_options(lambda: print(spans.agg(["min", "max", "count"]).to_string()))

    events = eb.filter_bars_around_events(bars, calendar, *WINDOW)
    print(f"\n{len(events)} bars within {WINDOW[0]}..{WINDOW[1]} minutes of a release; the first:")
    columns = ["event_datetime", "time_diff", "datetime", "key", "parsekey", "close", "volume"]
    with_pd_options(lambda: print(events[columns + ["surprise"]].head(8).to_string(index=False)))

    paths = release_paths(events)
    reaction = paths[paths["time_diff"] == 5].pivot_table(
        index="event_datetime", columns="key", values="path_bp"
    )
    reaction["surprise"] = calendar.set_index("event_datetime")["surprise"]
    print("\nMove five minutes after each release (bp) against the surprise:")
    print(reaction.round(2).to_string())

    average = paths.groupby(["key", "time_diff"])["path_bp"].mean().unstack("key")
    spread = paths.assign(abs_bp=paths["path_bp"].abs())
    magnitude = spread.groupby(["key", "time_diff"])["abs_bp"].mean().unstack("key")
    contracts = ", ".join(bars.loc[bars["key"] == "es", "parsekey"].unique())
    labels = {"spx": "S&P 500 index (SPX Index)", "es": f"E-mini future, rolled ({contracts})"}
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5), sharex=True)
    for key in average.columns:
        left.plot(average.index, average[key], marker="o", ms=3, label=labels.get(key, key))
        right.plot(magnitude.index, magnitude[key], marker="o", ms=3, label=labels.get(key, key))
    for ax in (left, right):
        ax.axvline(0, color="grey", lw=0.8, ls="--")
        ax.axhline(0, color="grey", lw=0.5)
        ax.set_xlabel("minutes from the release (time_diff)")
        ax.grid(alpha=0.3)
    left.set_ylabel("average close vs. price at the release minute (bp)")
    right.set_ylabel("average absolute move (bp)")
    left.set_title(f"Average price path around {len(calendar)} US CPI releases")
    right.set_title("Average size of the move")
    left.legend(loc="best", fontsize=8)
    fig.tight_layout()
    path = ctx.chart_path("eventbars_cpi_event_study.png")
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\nChart: {path}")
