"""Fanning the historical-data query out per ticker over worker processes.

The package's functions pickle by reference, so a scheduler can send
`get_historical_data` itself to worker processes: each worker loads the
package once and reads its ticker from the shared store.  The per-ticker
results, put together, must equal the single call over all tickers:
  - long tables (`return_ohlcv=True`): `pd.concat` in ticker order;
  - wide tables: the per-ticker tables joined on (FLDS, DATE), then put in
    the single call's order (tickers by name, fields as requested, dates
    ascending).
Both a dask.distributed local cluster (scheduler and workers on 127.0.0.1
only) and a concurrent.futures process pool are checked.
"""

import logging
import multiprocessing
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import pandas as pd
import pytest

from kelvane_data.from_localcsv import api

sys.path.insert(0, os.path.dirname(__file__))
from bar_store import FIELDS, TICKERS, write_store  # noqa: E402

START, END = "2024-04-02", "2024-04-07 23:59:59"
REQUEST_FIELDS = ["PX_LAST", "PX_VOLUME", "PX_OPEN"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    # BBB lacks the last day, so the wide join has missing cells to fill.
    root = write_store(str(tmp_path_factory.mktemp("scale_out") / "bars_1m"))
    os.remove(os.path.join(root, "BBB", "bbb_2024-04-08.csv"))
    os.remove(os.path.join(root, "BBB", "bbb_2024-04-07.csv"))
    return root


def per_ticker_calls(store):
    """Positional arguments of one call per ticker: long results, then wide."""
    # return_ohlcv by position: pool.map takes positional arguments only.
    long = [([t], FIELDS, START, END, store, "end", True) for t in TICKERS]
    wide = [([t], REQUEST_FIELDS, START, END, store) for t in reversed(TICKERS)]  # any order
    return long, wide


def combine(long_parts, wide_parts):
    long = pd.concat(long_parts, axis=0)
    # Outer join on (FLDS, DATE); the single call has its tickers sorted by
    # name, dates sorted within each field and the fields in request order.
    wide = pd.concat(wide_parts, axis=1).sort_index(axis=1).sort_index().loc[REQUEST_FIELDS]
    return long, wide


def assert_matches_single_call(store, long, wide):
    single_long = api.get_historical_data(TICKERS, FIELDS, START, END, store, return_ohlcv=True)
    pd.testing.assert_frame_equal(long, single_long, check_exact=True)

    single_wide = api.get_historical_data(TICKERS, REQUEST_FIELDS, START, END, store)
    pd.testing.assert_frame_equal(wide, single_wide, check_exact=True)
    assert list(wide.index.names) == ["FLDS", "DATE"] and wide.columns.name == "ID"
    assert single_wide.isna().to_numpy().any()  # the gaps of BBB are there


def test_local_cluster_fan_out(store, tmp_path):
    distributed = pytest.importorskip("distributed")

    with (
        distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            host="127.0.0.1",
            dashboard_address=None,
            local_directory=str(tmp_path),
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        # Every listening address is on the loopback interface.
        info = client.scheduler_info()
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        assert len(info["workers"]) == 2
        for address, worker in info["workers"].items():
            assert address.startswith("tcp://127.0.0.1:")
            assert worker["nanny"].startswith("tcp://127.0.0.1:")

        long_calls, wide_calls = per_ticker_calls(store)
        long_futures = [client.submit(api.get_historical_data, *a, pure=False) for a in long_calls]
        wide_futures = [client.submit(api.get_historical_data, *a, pure=False) for a in wide_calls]
        long_parts = client.gather(long_futures)
        wide_parts = client.gather(wide_futures)
        # The work ran in the worker processes, not here.
        pids = set(client.run(os.getpid).values())
        assert os.getpid() not in pids and len(pids) == 2

    assert_matches_single_call(store, *combine(long_parts, wide_parts))


def test_process_pool_fan_out(store):
    long_calls, wide_calls = per_ticker_calls(store)
    # "spawn": fresh interpreters (the test process runs threads, which fork
    # would copy in an unknown state).
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        long_parts = list(pool.map(api.get_historical_data, *zip(*long_calls, strict=True)))
        wide_parts = list(pool.map(api.get_historical_data, *zip(*wide_calls, strict=True)))
    assert_matches_single_call(store, *combine(long_parts, wide_parts))


def test_worker_errors_reach_the_caller(store):
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        future = pool.submit(api.get_historical_data, ["ZZZ"], FIELDS, START, END, store)
        with pytest.raises(FileNotFoundError, match="Data was NOT found in .*ZZZ!"):
            future.result(timeout=60)
