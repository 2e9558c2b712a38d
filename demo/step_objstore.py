"""S3 objects: a table written in four formats to a local S3 endpoint, read back, listed, deleted

The endpoint is moto's server on 127.0.0.1 (offline/s3_local.py), started here
unless an earlier step already did; its URL is left in ctx.state["s3_endpoint"]
for later steps.  The module creates its S3 client when it is first imported, so
it is imported only once the endpoint settings are in the environment.
"""

import gzip
import io
import os
import sys

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OFFLINE = os.path.join(ROOT, "offline")

DEMO_BUCKET = "kelvane-demo"
FOLDER = "demo_objstore"


def local_s3_endpoint(ctx):
    """The URL of the demo's local S3 endpoint, started on first use."""
    if "s3_endpoint" not in ctx.state:
        if OFFLINE not in sys.path:
            sys.path.insert(0, OFFLINE)
        from s3_local import start_local_s3

        server = start_local_s3()
        ctx.state.setdefault("cleanups", []).append(server.stop)
        ctx.state["s3_endpoint"] = server.url
    return ctx.state["s3_endpoint"]


def sample_bars(rows, seed=7):
    rng = np.random.default_rng(seed)
    tickers = np.array(["ALFA US Equity", "BRVO US Equity", "CHRL US Equity"])
    close = 100 + np.cumsum(rng.normal(0, 1, rows)).round(2)
    return pd.DataFrame(
        {
            "date": pd.date_range("2024-01-02", periods=rows, freq="min").strftime(
                "%Y-%m-%d %H:%M"
            ),
            "ticker": tickers[np.arange(rows) % 3],
            "close": close,
            "volume": rng.integers(100, 10_000, rows),
        }
    )


def run(ctx):
    url = local_s3_endpoint(ctx)
    print(f"Local S3 endpoint: {url}")

    from kelvane_data.from_s3 import objstore

    if DEMO_BUCKET not in [b["Name"] for b in objstore.s3_client.list_buckets()["Buckets"]]:
        objstore.s3_client.create_bucket(Bucket=DEMO_BUCKET)
    kw = {"bucket": DEMO_BUCKET}
    table = sample_bars(60)

    # Write the table four ways; "bytes" are a parquet file built in memory.
    parquet = io.BytesIO()
    table.to_parquet(parquet)
    parquet.seek(0)
    objstore.write_to_s3(table, f"{FOLDER}/bars.csv", "csv", index=False, **kw)
    objstore.write_to_s3(table, f"{FOLDER}/bars.xlsx", "xlsx", index=False, **kw)
    objstore.write_to_s3(table, f"{FOLDER}/bars.pkl", "pickle", **kw)
    objstore.write_to_s3(parquet, f"{FOLDER}/bars.parquet", "bytesio", **kw)

    # Read each back and compare with what was written.
    round_trips = {
        "csv": objstore.read_from_s3(f"{FOLDER}/bars.csv", "csv", **kw),
        "xlsx": objstore.read_from_s3(f"{FOLDER}/bars.xlsx", "xlsx", **kw),
        "pickle": objstore.read_from_s3(f"{FOLDER}/bars.pkl", "pickle", **kw),
        "bytesio": pd.read_parquet(
            objstore.read_from_s3(f"{FOLDER}/bars.parquet", "bytesio", **kw)
        ),
        "parquet": objstore.read_from_s3(f"{FOLDER}/bars.parquet", "parquet", **kw),
    }
    for data_format, frame in round_trips.items():
        pd.testing.assert_frame_equal(frame, table)
        rows, columns = frame.shape
        print(f"  {data_format:<8} {rows} rows x {columns} columns, equal to the table written")

    # A larger gzip CSV, read chunk by chunk (the progress bar goes to stderr).
    big = sample_bars(250_000, seed=11)
    packed = gzip.compress(big.to_csv(index=False).encode())
    objstore.write_to_s3(io.BytesIO(packed), f"{FOLDER}/bars_big.csv.gz", "bytesio", **kw)
    print(f"Reading {len(packed) / 1e6:.1f} MB of gzip CSV in chunks of 100000 rows:")
    sys.stdout.flush()
    chunked = objstore.read_from_s3(f"{FOLDER}/bars_big.csv.gz", "csv.gz", by_chunks=True, **kw)
    sys.stderr.flush()
    pd.testing.assert_frame_equal(chunked, big)
    print(f"  {len(chunked)} rows, labels 0..{chunked.index[-1]}, equal to the table written")

    # A local working copy goes under temp/ of the current directory.
    previous = os.getcwd()
    os.chdir(ctx.work_dir)
    try:
        objstore.read_from_s3(f"{FOLDER}/bars.csv", "local_file_path", **kw)
        local = os.path.join(ctx.work_dir, "temp", FOLDER, "bars.csv")
        print(f"Local copy: {local} ({os.path.getsize(local)} bytes)")
    finally:
        os.chdir(previous)

    print(f"Objects under {objstore.PREFIX}/{FOLDER}:")
    for key in objstore.list_s3_objects(FOLDER, **kw):
        print(f"  {key}")
    objstore.delete_s3_folder(FOLDER, **kw)
    print(f"Left after deletion: {objstore.list_s3_objects(FOLDER, **kw)}")
