"""The historical query's native paths (file loading, direct reshaping into the
wide table) checked against the plain pandas steps on generated stores: equal
tables (labels, level values and codes, dtypes, values bit for bit), wide and
long, or the same exception."""

import csv
import datetime as dt
import os
import random
import sys

import numpy as np
import pandas as pd
import pytest

from kelvane_data.from_localcsv import api

sys.path.insert(0, os.path.dirname(__file__))
from api_reference import (  # noqa: E402
    DAILY,
    INTRADAY,
    long_table,
    wide_table,
)

# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------


@pytest.fixture
def melt_calls(monkeypatch):
    """Counts the melts the module performs (the direct reshaping never melts)."""
    calls = []
    melt = pd.DataFrame.melt

    def counting(self, *args, **kwargs):
        calls.append(1)
        return melt(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "melt", counting)
    return calls


def assert_identical(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert list(got.dtypes) == list(expected.dtypes)
    for side in ("index", "columns"):
        a, b = getattr(got, side), getattr(expected, side)
        assert type(a) is type(b) and a.dtype == b.dtype and a.names == b.names
        if isinstance(a, pd.MultiIndex):
            for la, lb in zip(a.levels, b.levels, strict=True):
                pd.testing.assert_index_equal(la, lb, exact=True)
                assert la.name == lb.name and getattr(la, "freq", None) == getattr(lb, "freq", None)
            for ca, cb in zip(a.codes, b.codes, strict=True):
                assert np.array_equal(ca, cb)
    # Bit for bit: signed zeros and NaN positions too.
    for name in got.columns.unique():
        a, b = got[name].to_numpy(), expected[name].to_numpy()
        if a.dtype.kind == "f":
            assert np.array_equal(np.signbit(a), np.signbit(b)), name


def check(args, melt_calls, direct=True):
    """The module's wide and long results equal the pandas steps; `direct`
    says whether the wide table is expected without a melt."""
    try:
        bars = long_table(*args)
    except Exception as exc:
        with pytest.raises(type(exc)):
            api.get_historical_data(*args, return_ohlcv=True)
        return
    assert_identical(api.get_historical_data(*args, return_ohlcv=True), bars)
    try:
        expected = wide_table(bars, args[1], INTRADAY if "K_1D" not in args[4] else DAILY)
    except Exception as exc:
        with pytest.raises(type(exc)):
            api.get_historical_data(*args)
        return
    melt_calls.clear()
    assert_identical(api.get_historical_data(*args), expected)
    assert len(melt_calls) == (0 if direct else 1)


# ---------------------------------------------------------------------------
# Generated stores
# ---------------------------------------------------------------------------

BASE_DAY = dt.date(2024, 3, 4)


def write_csv(path, columns, rows):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(columns)
        w.writerows(["" if v is None else v for v in row] for row in rows)


def write_two_header(path, columns, rows):
    """Two venue levels (the second with more volume) and a meta level."""
    data = pd.DataFrame(rows, columns=columns).set_index("time_key")
    minor = data.copy()
    minor["volume"] = 0
    frame = pd.concat({"AUX": minor, "MAIN": data}, axis=1)
    frame[("meta", "note")] = "x"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frame.to_csv(path)


def random_bars(rng, times, integer_prices, contracts=None):
    rows, price = [], rng.uniform(5, 500)
    for t in times:
        price *= 1 + rng.gauss(0, 0.01)
        close = round(price) if integer_prices else round(price, rng.choice([1, 2, 4, 9]))
        row = [t, close, close + 1, close - 1, close, rng.randint(0, 10**6), rng.randint(1, 99)]
        if rng.random() < 0.04:
            row[rng.randint(1, 6)] = None  # an incomplete bar
        if contracts is not None:
            row.append(contracts(t))
        rows.append(row)
    return rows


def generate_store(root, seed, daily=False, days=7):
    """Random tickers (plain, two-header, integer-priced, a futures series with
    rolls), repeated bar times within and across files, empty cells, header-only
    files.  Returns the tickers."""
    rng = random.Random(seed)
    names = rng.sample(["ÄRZ", "alfa", "Bravo", "C_1", "zulu", "B2", "épi", "X.Y"], 4) + ["FUT"]
    columns = ["time_key", "open", "high", "low", "close", "volume", "num_trds"]
    if daily:
        columns = columns[:-1]
    for k, ticker in enumerate(names):
        futures = ticker == "FUT"
        contract = [0]

        def contracts(_t, contract=contract):
            if rng.random() < 0.1:
                contract[0] += rng.choice([1, 1, -1])
            return f"FUTX{contract[0]}"

        integer_prices = k == 1
        cols = columns + (["ticker"] if futures else [])
        if daily:
            times = [(BASE_DAY + dt.timedelta(days=d)).isoformat() for d in range(days * 3)]
            times += rng.sample(times, 3)  # repeated days, out of order
            rows = random_bars(rng, times, integer_prices, contracts if futures else None)
            rows = [r[:6] + r[7:] for r in rows]  # no num_trds
            write_csv(os.path.join(root, ticker, "ohlcv.csv"), cols, rows)
            continue
        for d in range(days):
            day = BASE_DAY + dt.timedelta(days=d)
            prefix = rng.choice(["", "bars_", f"{ticker.lower()}_"])
            path = os.path.join(root, ticker, f"{prefix}{day.isoformat()}.csv")
            if rng.random() < 0.1:
                write_csv(path, cols, [])
                continue
            minutes = sorted(rng.sample(range(30, 90), rng.randint(2, 12)))
            times = [f"{day.isoformat()} {9 + m // 60:02d}:{m % 60:02d}:00" for m in minutes]
            times += rng.sample(times, rng.randint(0, 2))  # repeated bar times
            rows = random_bars(rng, times, integer_prices, contracts if futures else None)
            if not futures and rng.random() < 0.3:
                write_two_header(path, columns, rows)
            else:
                write_csv(path, cols, rows)
    return names


REQUESTS = [
    ("2024-03-04", "2024-03-11 23:59:59", "end", ["PX_LAST", "PX_OPEN"]),
    ("2024-03-05 09:40", "2024-03-09 10:10:00", "start", ["NUM_TRDS", "PX_VOLUME", "PX_HIGH"]),
    ("2024-03-06", "2024-03-07", "end", ["PX_LOW", "PX_LOW"]),
    ("2024-03-04", "2024-03-12", "END", []),
]


@pytest.mark.parametrize("seed", range(4))
def test_intraday_stores_agree_with_pandas(tmp_path, melt_calls, seed):
    root = str(tmp_path / "store")
    names = generate_store(root, seed)
    rng = random.Random(seed)
    for start, end, convention, flds in REQUESTS:
        tickers = rng.sample(names, rng.randint(1, len(names)))
        if rng.random() < 0.3:
            tickers.append(tickers[0])  # a ticker listed twice
        check((tickers, flds, start, end, root, convention), melt_calls)
    check((names, INTRADAY, "2024-03-04", "2024-03-20", root), melt_calls)


@pytest.mark.parametrize("seed", range(3))
def test_daily_stores_agree_with_pandas(tmp_path, melt_calls, seed):
    root = str(tmp_path / "K_1D")
    names = generate_store(root, seed, daily=True)
    for start, end, flds in [
        ("2024-03-04", "2024-03-20", ["PX_LAST", "PX_OPEN"]),
        ("2024-03-06", "2024-03-30", DAILY),
        ("2024-03-10", "2024-03-10", ["PX_VOLUME", "PX_LAST", "PX_VOLUME"]),
    ]:
        check((names, flds, start, end, root), melt_calls)


# ---------------------------------------------------------------------------
# Cases the direct reshaping must get exactly right, or leave to pandas
# ---------------------------------------------------------------------------

COLUMNS = ["time_key", "open", "high", "low", "close", "volume", "num_trds"]


def one_day(root, ticker, rows, columns=COLUMNS, day="2024-03-04"):
    write_csv(os.path.join(root, ticker, f"{day}.csv"), columns, rows)


def request(root, tickers, flds=INTRADAY):
    return (tickers, flds, "2024-03-04", "2024-03-04 23:59:59", root)


def test_means_of_repeated_bars_follow_pandas_compensated_sum(tmp_path, melt_calls):
    # Three equal times: a compensated sum gives (1e16 + 2) / 3, a plain one 1e16 / 3.
    t = "2024-03-04 09:31:00"
    rows = [[t, v, v, v, v, 1, 1] for v in ("1e16", "1.0", "1.0")]
    rows += [["2024-03-04 09:32:00", "-0.0", "-0.0", "inf", "0.1", 2, 3]]  # lone -0.0 -> 0.0
    rows += [["2024-03-04 09:33:00", "inf", "1", "1", "1", 2, 3]] * 2
    one_day(str(tmp_path), "A", rows)
    one_day(str(tmp_path), "B", [[t, 0.3, 0.2, 0.1, "-0.0", 5, 1]])
    check(request(str(tmp_path), ["A", "B"]), melt_calls)
    wide = api.get_historical_data(*request(str(tmp_path), ["A"], ["PX_LAST"]))
    assert wide.iloc[0, 0] == (1e16 + 2) / 3 != 1e16 / 3


def test_integer_measures_and_large_integers(tmp_path, melt_calls):
    big = 2**53 + 1  # rounds when converted to float64
    rows = [[f"2024-03-04 09:3{i}:00", big, 7, 5, 6, big - i, 9] for i in range(3)]
    rows.append(rows[0])
    one_day(str(tmp_path), "I", rows)
    check(request(str(tmp_path), ["I"]), melt_calls)


def test_opposite_infinities_in_one_group_are_left_to_pandas(tmp_path, melt_calls):
    t = "2024-03-04 09:31:00"
    one_day(str(tmp_path), "A", [[t, "inf", 1, 1, 1, 1, 1], [t, "-inf", 1, 1, 1, 1, 1]])
    one_day(str(tmp_path), "B", [[t, 1, 1, 1, 1, 1, 1]])
    check(request(str(tmp_path), ["A", "B"], ["PX_LAST"]), melt_calls)  # direct: other field
    check(request(str(tmp_path), ["A", "B"], ["PX_OPEN"]), melt_calls, direct=False)


def test_column_sets_differing_between_tickers(tmp_path, melt_calls):
    # B lacks num_trds: its NUM_TRDS cells are missing after stacking.
    one_day(str(tmp_path), "A", [["2024-03-04 09:31:00", 1, 2, 0.5, 1.5, 10, 3]])
    one_day(str(tmp_path), "B", [["2024-03-04 09:32:00", 1, 2, 0.5, 1.5, 10]], COLUMNS[:-1])
    check(request(str(tmp_path), ["A", "B"]), melt_calls, direct=False)
    # Only B: the melt fails for the missing measure.
    check(request(str(tmp_path), ["B"], ["PX_LAST"]), melt_calls, direct=False)


def test_extra_columns_and_value_column(tmp_path, melt_calls):
    cols = COLUMNS + ["value", "ticker", "venue"]
    rows = [[f"2024-03-04 09:3{i}:00", 1 + i, 2, 1, 1 + i, 5, 1, 0.5, "C1", "X"] for i in range(3)]
    one_day(str(tmp_path), "F", rows, cols)
    check(request(str(tmp_path), ["F"]), melt_calls)


def test_non_numeric_measure_and_aware_times_are_left_to_pandas(tmp_path, melt_calls):
    one_day(str(tmp_path), "S", [["2024-03-04 09:31:00", 1, 2, 1, 1, "many", 1]])
    check(request(str(tmp_path), ["S"]), melt_calls, direct=False)
    one_day(str(tmp_path), "Z", [["2024-03-04 09:31:00+00:00", 1, 2, 1, 1, 3, 1]])
    check(request(str(tmp_path), ["Z"]), melt_calls, direct=False)


def test_tickers_without_rows_in_range(tmp_path, melt_calls):
    one_day(str(tmp_path), "A", [["2024-03-04 09:31:00", 1, 2, 1, 1, 3, 1]])
    one_day(str(tmp_path), "B", [["2024-03-04 18:00:00", 1, 2, 1, 1, 3, 1]])
    args = (["B", "A", "B"], ["PX_LAST"], "2024-03-04", "2024-03-04 12:00", str(tmp_path))
    check(args, melt_calls)
    # No rows at all: the pandas steps give the (empty) table.
    args = (["B"], ["PX_LAST"], "2024-03-04", "2024-03-04 12:00", str(tmp_path))
    check(args, melt_calls, direct=False)


@pytest.mark.parametrize(
    "times",
    [
        ["2024-03-04 09:31:00", "2024-03-04 09:32:00"],  # canonical: converted natively
        ["2024-03-04 09:31:00.250", "2024-03-04 09:31:00.750"],  # fractions: pandas
        ["2024-03-04 09:31", "2024-03-04 09:32"],
        ["2024-03-04T09:31:00", "2024-03-04T09:32:00"],
        ["2024-03-04 09:31:00", "2024-03-04 9:32:00"],  # one-digit hour after a canonical one
        ["2024-03-04 09:32:00", "2024-03-04 09:31:00"],  # out of order: sorted
        ["2024-03-04", "2024-03-04 09:31:00"],  # mixed widths
        ["2024-02-30 09:31:00", "2024-03-04 09:31:00"],  # invalid date: pandas' error
    ],
)
def test_bar_time_layouts(tmp_path, melt_calls, times):
    rows = [[t, 1.5 + i, 2, 1, 1.5, 3, 1] for i, t in enumerate(times)]
    one_day(str(tmp_path), "A", rows)
    args = (["A"], ["PX_OPEN"], "2024-03-04", "2024-03-04 23:59:59.999", str(tmp_path))
    check(args, melt_calls)


# ---------------------------------------------------------------------------
# Native loading of a ticker's day files (probe, load, stack and filter in one
# step): the same tables as the file-by-file pandas steps
# ---------------------------------------------------------------------------


@pytest.fixture
def file_reads(monkeypatch):
    """Counts the pandas file reads and the csv-module header probes."""
    calls = {"read_csv": 0, "probe": 0}
    read_csv, reader = pd.read_csv, csv.reader

    def counting_read_csv(*args, **kwargs):
        calls["read_csv"] += isinstance(args[0], str)  # files, not in-memory probes
        return read_csv(*args, **kwargs)

    def counting_reader(*args, **kwargs):
        calls["probe"] += 1
        return reader(*args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", counting_read_csv)
    monkeypatch.setattr(csv, "reader", counting_reader)
    return calls


def test_repeated_times_across_files_keep_reading_order(tmp_path, melt_calls, file_reads):
    # Name order differs from time order ("2024-..." before "b2024-..."), and
    # the same bar times recur with other values in later files: the stable
    # sort after the filter keeps them in reading order.
    root = str(tmp_path)
    t = ["2024-03-05 09:31:00", "2024-03-05 09:32:00", "2024-03-05 09:33:00"]
    write_csv(f"{root}/A/b2024-03-04.csv", COLUMNS, [[t[1], 7, 8, 6, 7.5, 1, 1]] * 2)
    write_csv(
        f"{root}/A/2024-03-05.csv", COLUMNS, [[x, 1 + i, 2, 1, 1, 2, 3] for i, x in enumerate(t)]
    )
    write_csv(
        f"{root}/A/a2024-03-06.csv", COLUMNS, [[t[1], 4, 5, 3, 4, 9, 9], [t[0], 5, 6, 4, 5, 1, 2]]
    )
    write_csv(f"{root}/A/c2024-03-06.csv", COLUMNS, [])  # header only
    for start, end, convention in [
        ("2024-03-04", "2024-03-06 23:59:59", "end"),
        ("2024-03-05 09:32", "2024-03-05 09:32:00", "start"),
        ("2024-03-05 09:32:30", "2024-03-06", "end"),  # nothing in range: no error
    ]:
        check((["A", "A"], INTRADAY, start, end, root, convention), melt_calls)
    assert file_reads["read_csv"] > 0  # the pandas steps of `check` read the files
    file_reads.update(read_csv=0, probe=0)
    api.get_historical_data(["A"], ["PX_LAST"], "2024-03-04", "2024-03-06 23:59:59", root)
    assert file_reads == {"read_csv": 0, "probe": 0}  # loaded natively, probe included


HEADER = "time_key,open,high,low,close,volume,num_trds"
BODY = "2024-03-04 09:31:00,1,2,0.5,1.5,10,3\n2024-03-04 09:32:00,1.5,2,1,1.25,20,4\n"


@pytest.mark.parametrize(
    "content",
    [
        HEADER + "\r\n" + BODY.replace("\n", "\r\n"),  # CRLF lines: probed natively
        '"time_key","open",high,low,close,volume,num_trds\n' + BODY,  # quoted header cells
        '"time\nkey",open,high,low,close,volume,num_trds\n' + BODY,  # record across two lines
        "x,y\n" + HEADER + "\n" + BODY,  # "open" only in record 2: two-header probe
        "\n" + HEADER + "\n" + BODY,  # blank first line: an empty record 1
        HEADER + "\r" + BODY,  # lone carriage return ends a line for Python's text files
        "\ufeff" + HEADER + "\n" + BODY,  # byte-order mark
        HEADER.replace("open", "Open") + "\n" + BODY,  # neither layout
        "time_key,volume\n",  # one record, no "open"
        "",  # empty file
    ],
)
def test_header_probe_edge_cases_match_csv_reader(tmp_path, melt_calls, content):
    root = str(tmp_path)
    write_csv(f"{root}/A/2024-03-04.csv", COLUMNS, [["2024-03-04 09:30:00", 1, 2, 1, 1, 5, 1]])
    with open(f"{root}/A/2024-03-05.csv", "w", newline="", encoding="utf-8") as f:
        f.write(content)
    check((["A"], INTRADAY, "2024-03-04", "2024-03-05 23:59:59", root), melt_calls)


def test_invalid_utf8_and_mixed_layouts_in_one_ticker(tmp_path, melt_calls, file_reads):
    root = str(tmp_path)
    rows = [["2024-03-05 09:31:00", 1, 2, 1, 1.5, 5, 1], ["2024-03-05 09:30:00", 2, 3, 1, 2, 6, 2]]
    write_csv(f"{root}/A/2024-03-04.csv", COLUMNS, [["2024-03-05 09:31:00", 9, 9, 9, 9, 9, 9]])
    write_two_header(f"{root}/A/2024-03-05.csv", COLUMNS, rows)
    write_csv(f"{root}/A/2024-03-06.csv", COLUMNS, rows)
    check((["A"], INTRADAY, "2024-03-04", "2024-03-06 23:59:59", root), melt_calls)
    # A byte that is not UTF-8 after the header: the Python probe and pandas report it.
    with open(f"{root}/A/2024-03-06.csv", "ab") as f:
        f.write(b"2024-03-06 09:31:00,1,2,1,1,5,\xff\n")
    check((["A"], INTRADAY, "2024-03-04", "2024-03-06 23:59:59", root), melt_calls)


def test_tickers_with_different_extra_columns_reshape_directly(tmp_path, melt_calls):
    root = str(tmp_path)
    t = ["2024-03-04 09:31:00", "2024-03-04 09:32:00", "2024-03-04 09:33:00"]
    one_day(root, "A", [[x, 1 + i, 2, 1, 1.5, 5, 1] for i, x in enumerate(t)])
    fut = [[x, 10 + i, 12, 9, 11 + i, 5, 2, f"C{i // 2}"] for i, x in enumerate(t)]
    one_day(root, "F", fut, COLUMNS + ["ticker"])  # rolls; TICKER only here
    one_day(root, "V", [[t[0], 1, 2, 1, 1, 5, 1, 0.25]], COLUMNS + ["value"])
    check(request(root, ["A", "F", "V", "F"]), melt_calls)
    # A raw column that the renaming makes a second PX_LAST: the pandas steps decide.
    one_day(root, "P", [[t[0], 1, 2, 1, 1, 5, 1, 7.0]], COLUMNS + ["PX_LAST"])
    check(request(root, ["A", "P"]), melt_calls, direct=False)
    # A measure with another dtype in one ticker (float volume): reshaped from
    # the stacked table, whose column stacking made float64.
    one_day(root, "W", [[t[1], 1, 2, 1, 1, 5.5, 1]])
    check(request(root, ["A", "W"]), melt_calls)


def test_bar_time_layouts_differing_between_tickers(tmp_path, melt_calls):
    # The resolution of each layout is learnt once per request and reused.
    root = str(tmp_path)
    one_day(root, "A", [["2024-03-04 09:31:00", 1, 2, 1, 1, 5, 1]])
    one_day(root, "D", [["2024-03-04", 2, 3, 1, 2, 6, 2]])
    one_day(root, "B", [["2024-03-04 09:32:00", 3, 4, 2, 3, 7, 3]])
    one_day(root, "X", [["2024-03-04 09:33:00.5", 3, 4, 2, 3, 7, 3]])
    check(request(root, ["A", "D", "B", "D", "X", "A"]), melt_calls)


@pytest.mark.parametrize("extra", ["generic_ticker", "ID", "DATE"])
def test_file_columns_named_like_the_label_or_its_renaming(tmp_path, melt_calls, extra):
    # The label column is added last (or overwrites a file column of its name);
    # a raw column that the renaming turns into a second ID or DATE is left to pandas.
    root = str(tmp_path)
    one_day(root, "A", [["2024-03-04 09:31:00", 1, 2, 1, 1, 5, 1]])
    one_day(root, "B", [["2024-03-04 09:32:00", 1, 2, 1, 1, 5, 1, "z"]], COLUMNS + [extra])
    check(request(root, ["A", "B"]), melt_calls, direct=extra == "generic_ticker")
    check(request(root, ["B", "A"]), melt_calls, direct=extra == "generic_ticker")


def test_long_table_built_from_parsed_files_in_one_step(tmp_path, melt_calls, monkeypatch):
    # Tickers whose files the native loader parses get their per-ticker steps
    # (dropna, renumbering, rolls, label) on the parsed columns and no pandas
    # concatenation; a ticker that needs pandas (two headers) makes the others'
    # tables stack by pandas, with the same result.
    root = str(tmp_path)
    concats = []
    concat = pd.concat
    monkeypatch.setattr(pd, "concat", lambda *a, **k: concats.append(1) or concat(*a, **k))
    t = [f"2024-03-04 09:3{i}:00" for i in range(6)]
    rows = [[x, 1 + i, 2, 1, 1.5 + i, 5, 1] for i, x in enumerate(t)]
    rows[2][4] = None  # an incomplete bar
    one_day(root, "A", rows)
    fut = [[x, 10 + i, 12, 9, 11 + i, 5, 2, f"C{i // 2}"] for i, x in enumerate(t)]
    one_day(root, "F", fut, COLUMNS + ["ticker"])  # integer prices, two rolls
    one_day(
        root,
        "F",
        [[t[5].replace("04", "05", 1), 20, 21, 19, 20, 5, 2, "C3"]],
        COLUMNS + ["ticker"],
        day="2024-03-05",
    )
    one_day(root, "V", [[t[0], 1, 2, 1, 1, 5, 1, 0.25, "x"]], COLUMNS + ["value", "venue"])
    args = (["F", "A", "V", "F"], INTRADAY, "2024-03-04", "2024-03-05 23:59:59", root)
    expected = long_table(*args)
    concats.clear()
    assert_identical(api.get_historical_data(*args, return_ohlcv=True), expected)
    assert concats == []
    write_two_header(f"{root}/T/2024-03-04.csv", COLUMNS, rows[:2])
    args = (["A", "T", "F"], INTRADAY, "2024-03-04", "2024-03-05 23:59:59", root)
    expected = long_table(*args)
    assert_identical(api.get_historical_data(*args, return_ohlcv=True), expected)
    # A single ticker keeps its own row numbering (a RangeIndex).
    check((["F"], INTRADAY, "2024-03-04", "2024-03-05 23:59:59", root), melt_calls)
