"""Several threads calling the package at once get what sequential calls get.

The historical-data query (native CSV loading with the GIL released), the
volume indicators and the S3 reads (local S3 endpoint on 127.0.0.1) are run
first one after the other, then from several threads started together, in a
shuffled order and mixed with each other.  Every threaded result must equal
the sequential one exactly; no call may crash or hang.  The worker threads are
daemon threads joined with a time limit, so a deadlock fails the test (with
the stacks of every thread) instead of hanging the run.
"""

import faulthandler
import io
import os
import random
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from kelvane_data.from_localcsv import api
from kelvane_data.from_s3 import objstore
from kelvane_data.ta import volume

sys.path.insert(0, os.path.dirname(__file__))
from bar_store import FIELDS, TICKERS, write_store  # noqa: E402

THREADS = 4
CALLS_PER_THREAD = 10
TIME_LIMIT = 60  # seconds for all threads together; a normal run takes a few
BKT = "kv-concurrency"


def run_threads(calls, threads=THREADS, time_limit=TIME_LIMIT):
    """Runs the callables on `threads` daemon threads released together; returns
    their results (or exceptions) in the order of `calls`."""
    results = [None] * len(calls)
    start = threading.Barrier(threads)

    def work(worker):
        start.wait()
        for i in range(worker, len(calls), threads):
            try:
                results[i] = ("ok", calls[i]())
            except BaseException as exc:  # reported by the caller
                results[i] = ("error", exc)

    pool = [threading.Thread(target=work, args=(w,), daemon=True) for w in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(time_limit)
    if any(t.is_alive() for t in pool):
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        pytest.fail(f"threads still running after {time_limit} s (deadlock?)")
    for outcome in results:
        if outcome[0] == "error":
            raise outcome[1]
    return [value for _, value in results]


def assert_same(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True)
    elif isinstance(expected, io.BytesIO):
        assert got.getvalue() == expected.getvalue()
    else:
        assert got == expected


def check_threaded(requests, seed):
    """`requests`: callables; each is called once in sequence, then
    THREADS x CALLS_PER_THREAD times from threads, in a shuffled order."""
    expected = [call() for call in requests]
    order = [i % len(requests) for i in range(THREADS * CALLS_PER_THREAD)]
    random.Random(seed).shuffle(order)
    got = run_threads([requests[i] for i in order])
    for i, value in zip(order, got, strict=True):
        assert_same(value, expected[i])


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return write_store(str(tmp_path_factory.mktemp("concurrency") / "bars_1m"))


def bars_frame(seed, n=2000):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    high = close + rng.uniform(0, 2, n)
    low = close - rng.uniform(0, 2, n)
    vol = rng.integers(1, 10_000, n).astype(float)
    vol[rng.integers(0, n, 20)] = np.nan
    index = pd.date_range("2024-01-01", periods=n, freq="min")
    return {
        name: pd.Series(values, index=index, name=name)
        for name, values in [("high", high), ("low", low), ("close", close), ("volume", vol)]
    }


# ---------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------


def historical_requests(store):
    def request(tickers, start, end, **kwargs):
        return lambda: api.get_historical_data(tickers, FIELDS, start, end, store, **kwargs)

    return [
        request(TICKERS, "2024-04-01", "2024-04-08 23:59:59"),
        request(["FUT"], "2024-04-02 09:45", "2024-04-06 10:00", return_ohlcv=True),
        request(["BBB", "AAA"], "2024-04-03", "2024-04-05 09:50:00", bar_convention="start"),
        request(["CCC", "CCC"], "2024-04-01 10:00:00", "2024-04-04 23:59:59"),
    ]


def indicator_requests(seed):
    b = bars_frame(seed)
    h, lo, c, v = b["high"], b["low"], b["close"], b["volume"]
    return [
        lambda: volume.obv(c, v),
        lambda: volume.ad(h, lo, c, v, offset=2),
        lambda: volume.adosc(h, lo, c, v, fast=5, slow=17),
        lambda: volume.cmf(h, lo, c, v, length=30, fillna=0),
    ]


@pytest.fixture
def s3_objects(s3):
    """A bucket holding the same table in the formats read_from_s3 reads."""
    s3.create_bucket(BKT)
    frame = pd.DataFrame(
        {"k": [f"r{i}" for i in range(300)], "x": np.arange(300) * 0.5, "n": np.arange(300)}
    )
    objstore.write_to_s3(frame, "t.pkl", "pickle", bucket=BKT)
    objstore.write_to_s3(frame, "t.csv", "csv", bucket=BKT)
    buffer = io.BytesIO()
    frame.to_csv(buffer, index=False, compression={"method": "gzip", "mtime": 0})
    s3.client.put_object(Bucket=BKT, Key=f"{objstore.PREFIX}/t.csv.gz", Body=buffer.getvalue())
    buffer = io.BytesIO()
    frame.to_parquet(buffer)
    s3.client.put_object(Bucket=BKT, Key=f"{objstore.PREFIX}/t.parquet", Body=buffer.getvalue())
    return frame


def s3_requests():
    def read(path, data_format, **kwargs):
        return lambda: objstore.read_from_s3(path, data_format, BKT, **kwargs)

    return [
        read("t.pkl", "pickle"),
        read("t.pkl", "bytesio"),
        read("t.csv", "csv"),
        read("t.parquet", "parquet"),
        read("t.csv.gz", "csv.gz", by_chunks=True, chunksize=70),
    ]


def test_historical_queries_from_threads(store):
    check_threaded(historical_requests(store), seed=1)


def test_indicators_from_threads():
    check_threaded(indicator_requests(seed=5), seed=2)


def test_s3_reads_from_threads(s3_objects):
    requests = s3_requests()
    check_threaded(requests, seed=3)
    pd.testing.assert_frame_equal(requests[0](), s3_objects)


def test_everything_at_once(store, s3_objects):
    check_threaded(historical_requests(store) + indicator_requests(seed=6) + s3_requests(), seed=4)


def test_native_loader_from_threads(store):
    # Many files per call: the loader's own worker threads inside each caller thread.
    paths = sorted(
        os.path.join(store, t, name) for t in TICKERS for name in os.listdir(os.path.join(store, t))
    )
    requests = [
        lambda: api._load_csv_files(paths),
        lambda: api._load_csv_files(paths[::-1], "2024-04-03", "2024-04-05 09:59:59"),
        lambda: api._load_csv_files(paths[:5], None, "2024-04-01 09:40:00", skip_empty=True),
    ]
    check_threaded(requests, seed=5)
