"""Vendor-shaped snapshot datasets on an S3 endpoint, for the tests and the demo.

    from vendor_snapshots import put_supply_chain_snapshot, put_economist_estimates
    put_supply_chain_snapshot(client, SUPPLY_CHAIN, "20240112", frame)
    put_economist_estimates(client, frame, row_group_size=100)

Supply-chain relationships: one gzip-compressed CSV object per dataset and
snapshot date in the bucket SPLC_BUCKET, under
    alt_data/supply_chain/dl/datasets/<dataset>/snapshots/<YYYYMMDD>/distributions/<dataset>.csv.gz
with the columns ID_BB_GLOBAL, RELATED_FIGI, RELTNSHP_START_DT, RELTNSHP_END_DT
(YYYY-MM-DD, empty while the relationship lasts), RELATIONSHIP (SUPPLIER or
CUSTOMER, in SUPPLY_CHAIN only) and any further columns.

Economist estimates: one parquet object (ECOEST_KEY in ECOEST_BUCKET) holding
every snapshot, rows tagged by dlSnapshotDate, with the event ticker in column0
and the survey time in economistSurveyTimestamp.

`client` is a boto3 S3 client; the buckets are created when missing.  The
generators below make deterministic sample data over the made-up FIGIs of
make_reference_data.py.
"""

import gzip
import io
import random

import pandas as pd

SPLC_BUCKET = "zovido-reva-dezi-rurova"
SPLC_FOLDER = "alt_data/supply_chain/dl/datasets"
SUPPLY_CHAIN = "supplyChainHistoryV2"
COMPETITORS = "supplyChainCompetitorsHistory"

ECOEST_BUCKET = "ravivo-deru-dazo-vuduz"
ECOEST_KEY = (
    "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet"
)


def ensure_bucket(client, bucket):
    names = [b["Name"] for b in client.list_buckets().get("Buckets", [])]
    if bucket not in names:
        client.create_bucket(Bucket=bucket)


def supply_chain_key(dataset_name, snapshot_date):
    """The key of one supply-chain snapshot object."""
    return (
        f"{SPLC_FOLDER}/{dataset_name}/snapshots/{snapshot_date}/distributions/"
        f"{dataset_name}.csv.gz"
    )


def gzip_csv(frame):
    """The frame as gzip-compressed CSV bytes (no index column)."""
    return gzip.compress(frame.to_csv(index=False).encode())


def put_supply_chain_snapshot(client, dataset_name, snapshot_date, frame):
    """Uploads one snapshot of a supply-chain dataset; returns its key."""
    ensure_bucket(client, SPLC_BUCKET)
    key = supply_chain_key(dataset_name, snapshot_date)
    client.put_object(Bucket=SPLC_BUCKET, Key=key, Body=gzip_csv(frame))
    return key


def put_economist_estimates(client, frame, row_group_size=None):
    """Uploads the economist-estimates parquet object (`row_group_size` rows per
    row group); returns its key."""
    ensure_bucket(client, ECOEST_BUCKET)
    buffer = io.BytesIO()
    frame.to_parquet(buffer, index=False, row_group_size=row_group_size)
    client.put_object(Bucket=ECOEST_BUCKET, Key=ECOEST_KEY, Body=buffer.getvalue())
    return ECOEST_KEY


def sample_supply_chain(companies, partners, snapshot_date, seed=1, per_company=12):
    """Supplier and customer relationships of `companies` (FIGIs) with `partners`
    (FIGIs), as the snapshot of `snapshot_date` (YYYYMMDD) holds them: relationships
    that ended before the snapshot keep their end date, the others have none."""
    rng = random.Random(f"{seed}-{snapshot_date}")
    as_of = pd.Timestamp(snapshot_date)
    rows = []
    for company in companies:
        for _ in range(per_company):
            related = rng.choice([p for p in partners if p != company])
            start = as_of - pd.Timedelta(days=rng.randrange(30, 6 * 365))
            end = start + pd.Timedelta(days=rng.randrange(60, 4 * 365))
            rows.append(
                {
                    "ID_BB_GLOBAL": company,
                    "RELATED_FIGI": related,
                    "RELATIONSHIP": rng.choice(["SUPPLIER", "CUSTOMER"]),
                    "RELTNSHP_START_DT": start.strftime("%Y-%m-%d"),
                    "RELTNSHP_END_DT": end.strftime("%Y-%m-%d") if end < as_of else "",
                    "REVENUE_PCT": round(rng.uniform(0.5, 25.0), 2),
                }
            )
    return pd.DataFrame(rows)


def sample_competitors(companies, partners, snapshot_date, seed=2, per_company=4):
    """Competitor relationships in the layout of the competitors dataset."""
    frame = sample_supply_chain(companies, partners, snapshot_date, seed, per_company)
    return frame.drop(columns=["RELATIONSHIP", "REVENUE_PCT"])


def sample_economist_estimates(event_tickers, snapshot_dates, first_day, days, seed=3):
    """Economists' estimates of `event_tickers`, surveyed on the `days` days from
    `first_day`, repeated in every snapshot of `snapshot_dates` (YYYYMMDD texts)."""
    rng = random.Random(seed)
    economists = ["Alder Research", "Birch Capital", "Cedar Markets", "Dune Securities"]
    rows = []
    for snapshot in snapshot_dates:
        for ticker in event_tickers:
            for day in range(0, days, 3):
                surveyed = pd.Timestamp(first_day) + pd.Timedelta(
                    days=day, hours=rng.randrange(8, 18)
                )
                for economist in rng.sample(economists, 2):
                    rows.append(
                        {
                            "dlSnapshotDate": pd.Timestamp(snapshot),
                            "column0": ticker,
                            "economistName": economist,
                            "economistSurveyTimestamp": surveyed,
                            "estimate": round(rng.gauss(2.0, 0.6), 1),
                        }
                    )
    return pd.DataFrame(rows)
