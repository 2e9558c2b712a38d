"""Snapshot datasets: suppliers and competitors of companies, estimates of two economic events

Vendor-shaped sample snapshots (offline/vendor_snapshots.py) are uploaded to the
local S3 endpoint (ctx.state["s3_endpoint"], started here unless an earlier step
did); tickers and FIGIs are translated by the offline query service over the
reference data in ctx.state["offline_data"].  The module creates its S3 client
(through objstore) and its query service when it is first imported, so it is
imported only once both are set up.
"""

import sys

import boto3
import pandas as pd
from step_objstore import local_s3_endpoint
from step_querykit import offline_reference_data

COMPANIES = ["AAPL US Equity", "NVDA US Equity", "MSFT US Equity"]
SNAPSHOTS = ["20240105", "20240112", "20240119"]
EVENTS = ["NFP TCH Index", "CPI YOY Index"]
UNKNOWN_FIGI = "BBG999999999"  # a related company the query service does not know


def upload_samples():
    from make_reference_data import SECURITIES, figi_of
    from vendor_snapshots import (
        COMPETITORS,
        SUPPLY_CHAIN,
        put_economist_estimates,
        put_supply_chain_snapshot,
        sample_competitors,
        sample_economist_estimates,
        sample_supply_chain,
    )

    figi = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}
    companies = [figi[t] for t in COMPANIES]
    partners = [f for t, f in figi.items() if t.endswith(" Equity")] + [UNKNOWN_FIGI]
    client = boto3.client("s3")  # the endpoint settings are in the environment
    for date in SNAPSHOTS:
        put_supply_chain_snapshot(
            client, SUPPLY_CHAIN, date, sample_supply_chain(companies, partners, date)
        )
        put_supply_chain_snapshot(
            client, COMPETITORS, date, sample_competitors(companies, partners, date)
        )
    estimates = sample_economist_estimates(
        EVENTS + ["GDP CQOQ Index"], SNAPSHOTS, "2023-12-01", days=75
    )
    put_economist_estimates(client, estimates, row_group_size=200)
    print(
        f"Uploaded {len(SNAPSHOTS)} snapshots of two supply-chain datasets and "
        f"{len(estimates)} estimate rows ({len(SNAPSHOTS)} snapshots) in row groups of 200"
    )


def run(ctx):
    url = local_s3_endpoint(ctx)
    folder = offline_reference_data(ctx)
    print(f"Local S3 endpoint: {url}; query-service reference data: {folder}")
    upload_samples()

    from kelvane_data.from_s3 import snapvault

    columns = [
        "TICKER",
        "RELATIONSHIP",
        "RELATED_TICKER",
        "RELATED_FIGI",
        "RELTNSHP_START_DT",
        "RELTNSHP_END_DT",
        "REVENUE_PCT",
    ]
    sys.stdout.flush()
    suppliers = snapvault.SPLC(None, "supplier", snapvault.bq)
    sys.stderr.flush()
    print(f"\nSupply-chain snapshots listed: {suppliers.get_distinct()} (the latest is loaded)")
    table = suppliers.get_data(COMPANIES, "2023-07-01", "2023-12-31")
    print(f"Suppliers of {COMPANIES} that held at some time in 2023-07-01..2023-12-31:")
    show(table[columns].sort_values(["TICKER", "RELTNSHP_START_DT"]))
    print(
        "(an end date shows the relationship had ended by the snapshot; a missing related "
        "ticker is a company the query service does not know)"
    )

    competitors = snapvault.SPLC("2024-01-12", "competitor", snapvault.bq)
    table = competitors.get_data(COMPANIES[:2], "2023-10-01", None)
    print(
        f"\nCompetitors of {COMPANIES[:2]} in force on or after 2023-10-01 (snapshot 2024-01-12):"
    )
    show(table[[c for c in columns if c in table]].sort_values(["TICKER", "RELTNSHP_START_DT"]))

    without_service = snapvault.SPLC().get_data([], None, None)
    print(
        f"\nWithout a query service: the whole snapshot, {len(without_service)} rows, "
        "no ticker columns"
    )

    sys.stdout.flush()
    estimates = snapvault.ECOEST()
    sys.stderr.flush()
    january = estimates.get_data(EVENTS, "2024-01-01", "2024-01-31")
    print(
        f"\nEconomists' estimates of {EVENTS} surveyed in January 2024 "
        f"(latest snapshot, {len(estimates.data)} rows):"
    )
    summary = january.groupby("event_ticker").agg(
        surveys=("estimate", "size"),
        first=("economistSurveyTimestamp", "min"),
        last=("economistSurveyTimestamp", "max"),
        mean_estimate=("estimate", "mean"),
    )
    summary["mean_estimate"] = summary["mean_estimate"].round(2)
    show(summary, index=True)

    dates = sorted(set(suppliers.get_distinct()))
    print("\nDate helpers:")
    print(f"  next Friday after 20240110: {snapvault.get_next_friday('20240110')}")
    print(
        f"  latest snapshot on or before 20240116: "
        f"{snapvault.find_closest_earlier_date('20240116', dates)}"
    )


def show(frame, index=False):
    with pd.option_context("display.width", 160, "display.max_columns", 20):
        print(frame.to_string(index=index))
