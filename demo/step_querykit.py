"""Query-service helpers: a year of economic-calendar events in London time, FIGI look-ups

The query service is the offline substitute (offline/bql) answering from
generated reference data; the data folder is left in ctx.state["offline_data"]
for later steps (offline_reference_data below makes it on first use).  The
module creates its service when it is first imported, so it is imported only
once the substitute is on sys.path.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OFFLINE = os.path.join(ROOT, "offline")

UNIVERSE = ["US", "GB", "JP", "IN"]
YEAR = 2024


def offline_reference_data(ctx):
    """The reference-data folder of the offline services, written on first use and
    named in KELVANE_OFFLINE_DATA (with offline/ on sys.path)."""
    if OFFLINE not in sys.path:
        sys.path.insert(0, OFFLINE)
    from make_reference_data import activate, ensure_reference_data

    if "offline_data" not in ctx.state:
        folder = os.path.join(ctx.work_dir, "offline_data")
        ctx.state["offline_data"] = ensure_reference_data(folder, years=(YEAR - 1, YEAR))
    activate(ctx.state["offline_data"])
    return ctx.state["offline_data"]


def run(ctx):
    folder = offline_reference_data(ctx)
    print(f"Reference data of the offline query service: {folder}")
    from kelvane_data.from_bqia import querykit

    calendar = querykit.get_eco_calendar_data(
        querykit.bq,
        UNIVERSE,
        f"{YEAR}-03-01",
        f"{YEAR}-09-30",
        event_timezone="Europe/London",
        verbose=True,
    )
    print(f"\n{len(calendar)} released events of {YEAR} (relevancy medium and up) for {UNIVERSE}")
    print("Release zones in the table:", ", ".join(sorted(calendar["TIMEZONE"].unique())))
    shown = calendar.reset_index()[
        [
            "ID",
            "Calendar",
            "EVENT_NAME",
            "RELEASE_DATE_TIME",
            "TIMEZONE",
            "ACTUAL",
            "SURVEY",
            "event_datetime",
        ]
    ]
    with_pd_options(lambda: print(shown.groupby("ID", sort=False).head(3).to_string(index=False)))

    per_zone = calendar.groupby("TIMEZONE")["event_time"].agg(lambda t: sorted(set(map(str, t))))
    print("\nLondon release times by release zone:")
    for zone, times in per_zone.items():
        print(f"  {zone}: {', '.join(times)}")

    figis = querykit.get_id_to_figi_mapping(
        ["IBM US Equity", "EUR Curncy", "JPY Curncy", "SPX Index"]
    )
    print("\nIdentifier -> FIGI ('.BGN' pricing source for currencies):")
    print(figis.to_string(index=False))
    names = querykit.get_figi_to_id_mapping(figis["figi"].str.replace(".BGN", "").tolist())
    print("\nFIGI -> name:")
    print(names.to_string(index=False))


def with_pd_options(show):
    import pandas as pd

    with pd.option_context("display.width", 160, "display.max_columns", 20):
        show()
