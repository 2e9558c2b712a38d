"""Chunked reading of a gzip CSV object (`objstore.read_by_chunks`) from the local
S3 endpoint (moto's threaded server on 127.0.0.1, offline/s3_local.py).

The object: `--rows` rows (default 1,000,000) of a bar table (time text, four
prices, two integer columns), gzip level 6.  Reported, best of `--repeat` runs:
- fetch: `get_object` and reading the body to the end (what the call does
  before parsing), in MB/s of compressed bytes;
- read_by_chunks: the whole call (fetch, decompression, pandas' chunked parse,
  one concatenation), in MB/s of uncompressed CSV text;
- local parse: the same chunked `pd.read_csv` over `gzip.open` of bytes already
  in memory, the bound the call can reach (its difference to read_by_chunks is
  the transfer from the endpoint);
- the call's peak resident memory above what the process held before it
  (measured before the local parse runs).

The call keeps the response body as one bytes object and opens it through a
BytesIO, which shares that object's buffer (no copy); the decompressed text is
only ever held chunk by chunk inside pandas' parser.

Usage: python bench/bench_chunked_gzip.py [--rows N] [--chunksize N] [--repeat N]
(with the package importable and offline/ on the path or next to this folder).
"""

import argparse
import contextlib
import gzip
import io
import os
import pathlib
import resource
import sys
import time

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "offline"))

BUCKET = "bench-chunked-gzip"
KEY = "bench/bars.csv.gz"


def make_csv(rows, seed=3):
    rng = np.random.default_rng(seed)
    start = np.datetime64("2022-01-03T09:31:00")
    times = (start + np.arange(rows).astype("timedelta64[m]")).astype(str)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.0005, rows)))
    frame = pd.DataFrame(
        {
            "time_key": np.char.replace(times, "T", " "),
            "open": close.round(2),
            "high": (close * 1.001).round(2),
            "low": (close * 0.999).round(2),
            "close": close.round(2),
            "volume": rng.integers(1, 400, rows) * 100,
            "num_trds": rng.integers(1, 50, rows),
        }
    )
    return frame.to_csv(index=False).encode()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        begin = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - begin)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunksize", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()

    from s3_local import start_local_s3

    server = start_local_s3()
    try:
        text = make_csv(opts.rows)
        packed = gzip.compress(text, compresslevel=6)
        server.create_bucket(BUCKET)
        server.client.put_object(Bucket=BUCKET, Key=KEY, Body=packed)
        # Imported after the endpoint is set: the module makes its client at load.
        from kelvane_data.from_s3 import objstore

        raw_mb, packed_mb = len(text) / 1e6, len(packed) / 1e6
        print(
            f"{opts.rows:,} rows, {raw_mb:.1f} MB of CSV, {packed_mb:.1f} MB gzip; "
            f"chunks of {opts.chunksize:,} rows; {os.cpu_count()} cores; pandas {pd.__version__}; "
            f"load average {os.getloadavg()[0]:.1f}"
        )

        def fetch():
            return objstore.s3_client.get_object(Bucket=BUCKET, Key=KEY)["Body"].read()

        def local_parse():
            with gzip.open(io.BytesIO(packed), "rb") as gz:
                return pd.concat(list(pd.read_csv(gz, chunksize=opts.chunksize, iterator=True)))

        def call():
            with contextlib.redirect_stderr(io.StringIO()):  # the progress bar
                return objstore.read_by_chunks(BUCKET, KEY, opts.chunksize)

        fetch_s, body = best(fetch, opts.repeat)
        assert body == packed
        del body
        baseline = resident_bytes()
        call_s, got = best(call, opts.repeat)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - baseline
        parse_s, expected = best(local_parse, opts.repeat)
        pd.testing.assert_frame_equal(got, expected)
        result_mb = got.memory_usage(deep=True).sum() / 1e6
        print(f"fetch (get_object + read):  {fetch_s:7.3f} s  {packed_mb / fetch_s:7.1f} MB/s gzip")
        print(f"read_by_chunks:             {call_s:7.3f} s  {raw_mb / call_s:7.1f} MB/s CSV")
        print(f"local parse (no transfer):  {parse_s:7.3f} s  {raw_mb / parse_s:7.1f} MB/s CSV")
        print(
            f"read_by_chunks peak memory above the process before it: {peak / 1e6:.0f} MB "
            f"(result {result_mb:.0f} MB, object {packed_mb:.0f} MB)"
        )
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
