"""Local-CSV historical bars: file discovery, date parsing, file layouts, the query
and the roll adjustment of continuous futures series."""

import csv
import datetime as dt
import os
import random
import sys
import types
import typing

import numpy as np
import pandas as pd
import pytest

from kelvane_data.from_localcsv import api

sys.path.insert(0, os.path.dirname(__file__))
import api_reference  # noqa: E402

INTRADAY = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
DAILY = INTRADAY[:5]
BAR_COLUMNS = ["time_key", "open", "high", "low", "close", "volume", "num_trds"]


# ---------------------------------------------------------------------------
# Store builders
# ---------------------------------------------------------------------------


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        f.write(text)
    return str(path)


def write_bars(path, rows, columns=BAR_COLUMNS):
    """A single-header file; `rows` are tuples in `columns` order (None = empty cell)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(columns)
        for row in rows:
            w.writerow(["" if v is None else v for v in row])
    return str(path)


def write_two_header(path, times, levels):
    """A two-header file as pandas writes a (level, field) column index with
    the row index named time_key; `levels` maps level -> {field: values}."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    columns = {(lvl, fld): vals for lvl, fields in levels.items() for fld, vals in fields.items()}
    frame = pd.DataFrame(columns, index=pd.Index(times, name="time_key"))
    frame.to_csv(path)
    return str(path)


def bar(time, close, volume=10, num_trds=1, spread=0.5):
    return (time, close - spread / 2, close + spread, close - spread, close, volume, num_trds)


# ---------------------------------------------------------------------------
# Plain pandas evaluation of the query (the native module must agree exactly)
# ---------------------------------------------------------------------------


ref_flex = api_reference.flex
ref_query = api_reference.query


def generate_store(root, seed, tickers=("AAA", "BBB", "FUT"), days=6, two_header_every=3):
    """Random intraday store: day files with a few minute bars, a continuous
    series (FUT) carrying `ticker` with several rolls, some empty cells, some
    header-only files, some two-header files and equal bar times across files."""
    rng = random.Random(seed)
    base = dt.date(2024, 3, 4)
    for ticker in tickers:
        price = rng.uniform(20, 200)
        contract = 0
        for d in range(days):
            day = base + dt.timedelta(days=d)
            name = f"{ticker.lower()}_{day.isoformat()}.csv"
            path = os.path.join(root, ticker, name)
            if rng.random() < 0.1:
                write_bars(path, [])
                continue
            rows = []
            for m in range(rng.randint(3, 12)):
                t = f"{day.isoformat()} 09:{30 + m:02d}:00"
                if rng.random() < 0.1:
                    t = rows[-1][0] if rows else t  # a repeated bar time
                price *= 1 + rng.gauss(0, 0.01)
                close = round(price, rng.choice([2, 4, 7]))
                row = list(bar(t, close, volume=rng.randint(1, 999), num_trds=rng.randint(1, 9)))
                if rng.random() < 0.05:
                    row[rng.randint(1, 6)] = None
                if ticker == "FUT":
                    if rng.random() < 0.25:
                        contract += 1
                        price *= rng.uniform(0.9, 1.1)
                    row.append(f"FUTM{contract % 3}")
                rows.append(tuple(row))
            columns = BAR_COLUMNS + (["ticker"] if ticker == "FUT" else [])
            if ticker != "FUT" and d % two_header_every == 1:
                times = [r[0] for r in rows]
                fields = {c: [r[i] for r in rows] for i, c in enumerate(BAR_COLUMNS) if i}
                low = {
                    c: [None if v is None else v * 2 for v in vals] for c, vals in fields.items()
                }
                low["volume"] = [1] * len(rows)
                write_two_header(
                    path, times, {"low": low, "main": fields, "meta": {"note": ["x"] * len(rows)}}
                )
            else:
                write_bars(path, rows, columns)
    return str(root)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_names_and_documentation():
    expected = [
        "os",
        "csv",
        "List",
        "datetime",
        "timedelta",
        "pd",
        "_read_row_from_csv",
        "_get_data_files",
        "_flex_strptime",
        "get_data",
        "get_historical_data",
    ]
    names = [n for n in vars(api) if not n.startswith("__")]
    # Bound in this order; private helpers may follow, but no other public name.
    assert [n for n in names if n in expected] == expected
    assert [n for n in names if not n.startswith("_")] == [n for n in expected if n[0] != "_"]
    assert api.os is os and api.csv is csv and api.pd is pd
    assert api.List is typing.List  # noqa: UP006
    assert api.datetime is dt.datetime and api.timedelta is dt.timedelta
    assert api._get_data_files.__doc__.endswith("\n\nFetch csv files")
    assert api._read_row_from_csv.__doc__.startswith(
        "_read_row_from_csv(filename: str, row: int) -> List[str]\n\n"
    )
    assert api._read_row_from_csv.__doc__.endswith("Read the `row`-th row into a list.")
    assert api._flex_strptime.__doc__.endswith(
        "Parses a date string with varying levels of precision.\n"
        "Tries formats from most specific to least specific."
    )
    doc = api.get_historical_data.__doc__
    assert doc.startswith(
        "get_historical_data(tickers: List[str], flds: List[str], start: str, end: str, "
        "csv_path: str, bar_convention: str = 'end', return_ohlcv: bool = False) "
        "-> pd.DataFrame\n\nGet historical data."
    )
    for text in [
        "The list of tickers.",
        "The list of data fields.",
        "The requested start date.",
        "The requested end date.",
        "Either 'start' or 'end'(default).",
        "The directory path to csv files ('K_1D' in the path will indicate daily data).",
        "Return original ohlcv dataframe if true. ",
        "The requested multi-index dataframe (rows the (flds, dates), columns the tickers).",
    ]:
        assert text in doc
    doc = api.get_data.__doc__
    assert doc.startswith("get_data(tickers: List[str], flds: List[str]) -> pd.DataFrame\n\n")
    assert "Get current snapshot data." in doc
    assert "The requested dataframe (rows the flds, columns the tickers)." in doc


# ---------------------------------------------------------------------------
# Data-file discovery and flexible date parsing
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-03-15 09:30:00", dt.datetime(2024, 3, 15, 9, 30)),
        ("2024-03-15 09:30", dt.datetime(2024, 3, 15, 9, 30)),
        ("2024-03-15 09", dt.datetime(2024, 3, 15, 9)),
        ("2024-03-15", dt.datetime(2024, 3, 15)),
        ("2024-3-5 9:5:7", dt.datetime(2024, 3, 5, 9, 5, 7)),  # strptime's narrow fields
        ("2024-03-15   09:30", dt.datetime(2024, 3, 15, 9, 30)),  # a blank matches a run
        ("2024-02-29 23:59:59", dt.datetime(2024, 2, 29, 23, 59, 59)),
    ],
)
def test_flex_strptime_layouts(text, expected):
    got = api._flex_strptime(text)
    assert got == expected and type(got) is dt.datetime and got.tzinfo is None


@pytest.mark.parametrize(
    "text",
    [
        "2024-03-15T09:30:00",
        "2023-02-29",
        "2024-03-15 24:00",
        "2024-03-15 23:59:60",
        "0000-01-01",
        "2024-03-15 09:30:00.5",
        "",
        "nonsense 'quoted'",
        "2024-03-15 ",
    ],
)
def test_flex_strptime_refuses_other_texts(text):
    with pytest.raises(ValueError) as exc:
        api._flex_strptime(text)
    assert (
        str(exc.value) == f"Unable to parse date string: '{text}' with any of the defined formats."
    )


def test_flex_strptime_agrees_with_strptime_on_generated_texts():
    # The canonical forms are read natively: every other text takes the
    # strptime route, so results and errors must match it on near-misses.
    rng = random.Random(7)
    pieces = [
        "2024",
        "0001",
        "9999",
        "-",
        "03",
        "3",
        "02",
        "29",
        "31",
        "30",
        " ",
        "  ",
        "09",
        "23",
        "24",
        ":",
        "59",
        "60",
        "00",
        "٣",
        "x",
        "\t",
    ]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 12)))
        if rng.random() < 0.5:
            text = f"{rng.randint(1, 9999):04d}-{rng.randint(0, 13):02d}-{rng.randint(0, 32):02d}"
            text += rng.choice(
                [
                    "",
                    f" {rng.randint(0, 25):02d}",
                    f" {rng.randint(0, 25):02d}:{rng.randint(0, 61):02d}",
                    f" 10:11:{rng.randint(0, 62):02d}",
                ]
            )
        try:
            expected = ref_flex(text)
        except ValueError as exc:
            with pytest.raises(ValueError) as got:
                api._flex_strptime(text)
            assert str(got.value) == str(exc), text
        else:
            assert api._flex_strptime(text) == expected, text


@pytest.mark.parametrize("bad", [None, 20240315, types.SimpleNamespace()])
def test_flex_strptime_argument_type(bad):
    with pytest.raises(
        TypeError, match=r"Argument 'date_string' has incorrect type \(expected str"
    ):
        api._flex_strptime(bad)


def test_flex_strptime_refuses_str_subclass_and_wrong_arity():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Text"):
        api._flex_strptime(Text("2024-03-15"))
    with pytest.raises(TypeError):
        api._flex_strptime()
    with pytest.raises(TypeError):
        api._get_data_files("a", "b")


def test_get_data_files_filters_by_substring_in_listing_order(tmp_path):
    for name in ["2024-03-15.csv", "x.csv.bak", "X.CSV", "notes.txt", "a2024-03-14.csv"]:
        write_text(str(tmp_path / name), "")
    (tmp_path / "sub.csv").mkdir()
    expected = [n for n in os.listdir(tmp_path) if ".csv" in n]
    got = api._get_data_files(data_path=str(tmp_path))
    assert got == expected and type(got) is list
    assert sorted(got) == ["2024-03-15.csv", "a2024-03-14.csv", "sub.csv", "x.csv.bak"]
    assert api._get_data_files(str(tmp_path / "sub.csv")) == []


def test_get_data_files_missing_directory(tmp_path):
    missing = str(tmp_path / "nope")
    with pytest.raises(FileNotFoundError) as exc:
        api._get_data_files(missing)
    assert str(exc.value) == f"Data was NOT found in {missing}!"


# ---------------------------------------------------------------------------
# CSV row reader and file layouts
# ---------------------------------------------------------------------------


def test_read_row_from_csv_records(tmp_path):
    p = write_text(str(tmp_path / "f.csv"), 'time_key,open,high\n"two\nlines",x,y\nlast,1,2\n')
    assert api._read_row_from_csv(p, 1) == ["time_key", "open", "high"]
    assert api._read_row_from_csv(p, 2) == ["two\nlines", "x", "y"]
    assert api._read_row_from_csv(p, 3.9) == ["last", "1", "2"]  # numbers are truncated
    assert api._read_row_from_csv(filename=p, row=np.int64(3)) == ["last", "1", "2"]
    with pytest.raises(StopIteration):
        api._read_row_from_csv(p, 4)
    for row in (0, -3):
        with pytest.raises(UnboundLocalError, match="^local variable 'data' referenced before"):
            api._read_row_from_csv(p, row)
    with pytest.raises(FileNotFoundError):
        api._read_row_from_csv(str(tmp_path / "missing.csv"), 1)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"filename": None, "row": 1},
            "Argument 'filename' has incorrect type (expected str, got NoneType)",
        ),
        (
            {"filename": b"f.csv", "row": 1},
            "Argument 'filename' has incorrect type (expected str, got bytes)",
        ),
        (
            {"filename": "f.csv", "row": "1"},
            "Argument 'row' has incorrect type (expected int, got str)",
        ),
        (
            {"filename": "f.csv", "row": [1]},
            "Argument 'row' has incorrect type (expected int, got list)",
        ),
    ],
)
def test_read_row_from_csv_argument_types(kwargs, message):
    with pytest.raises(TypeError) as exc:
        api._read_row_from_csv(**kwargs)
    assert str(exc.value) == message


def intraday_request(
    root, tickers=("AAA",), flds=("PX_LAST",), start="2024-03-01", end="2024-03-31 23:59:59", **kw
):
    return api.get_historical_data(list(tickers), list(flds), start, end, str(root), **kw)


def test_two_header_file_keeps_the_level_with_most_volume(tmp_path):
    times = ["2024-03-15 09:31:00", "2024-03-15 09:32:00", "2024-03-15 09:33:00"]
    a = {
        "open": [1.0, None, 1.2],
        "high": [2.0, 2.1, 2.2],
        "low": [0.5, 0.6, 0.7],
        "close": [1.5, 1.6, 1.7],
        "volume": [50, 900, 50],
        "num_trds": [1, 2, 3],
    }
    b = {
        "open": [10.0, 11.0, 12.0],
        "high": [20.0, 21.0, 22.0],
        "low": [5.0, 6.0, 7.0],
        "close": [15.0, 16.0, 17.0],
        "volume": [100, 100, 50],
        "num_trds": [4, 5, 6],
    }
    meta = {"volume": [10**6] * 3, "open": ["m"] * 3}
    write_two_header(
        str(tmp_path / "AAA" / "2024-03-15.csv"), times, {"A": a, "meta": meta, "B": b}
    )
    # A's volume over complete rows is 100 (the row with the missing open is
    # left out), B's is 250: B is chosen; all of B's rows stay.
    bars = intraday_request(tmp_path, return_ohlcv=True)
    assert bars.columns.tolist() == [
        "DATE",
        "PX_OPEN",
        "PX_HIGH",
        "PX_LOW",
        "PX_LAST",
        "PX_VOLUME",
        "NUM_TRDS",
        "ID",
    ]
    assert bars["PX_LAST"].tolist() == [15.0, 16.0, 17.0]
    assert bars["DATE"].tolist() == [pd.Timestamp(t) for t in times]


def test_two_header_tie_goes_to_first_level_in_file_order(tmp_path):
    times = ["2024-03-15 09:31:00"]

    def fields(close):
        return {"open": [1.0], "high": [2.0], "low": [0.5], "close": [close], "volume": [100],
                "num_trds": [1]}  # fmt: skip

    write_two_header(
        str(tmp_path / "AAA" / "2024-03-15.csv"),
        times,
        {"zeta": fields(1.0), "alpha": fields(2.0), "mid": fields(3.0)},
    )
    assert intraday_request(tmp_path, return_ohlcv=True)["PX_LAST"].tolist() == [1.0]


def test_two_header_file_with_only_meta_fails(tmp_path):
    write_two_header(
        str(tmp_path / "AAA" / "2024-03-15.csv"),
        ["2024-03-15 09:31:00"],
        {"meta": {"open": [1.0], "volume": [1]}},
    )
    with pytest.raises(ValueError, match="empty"):
        intraday_request(tmp_path)


def test_unsupported_header_layout_names_the_file(tmp_path):
    path = write_text(
        str(tmp_path / "AAA" / "2024-03-15.csv"), "time_key,Open, open\n2024-03-15 09:31:00,1,2\n"
    )
    with pytest.raises(ValueError) as exc:
        intraday_request(tmp_path)
    assert str(path) in str(exc.value) and "'open'" in str(exc.value)
    assert "row 1" in str(exc.value) and "row 2" in str(exc.value)
    # A one-row file without "open" runs out of records when row 2 is read.
    write_text(str(tmp_path / "AAA" / "2024-03-15.csv"), "time_key,close\n")
    with pytest.raises(StopIteration):
        intraday_request(tmp_path)


# ---------------------------------------------------------------------------
# The query
# ---------------------------------------------------------------------------


@pytest.fixture
def store(tmp_path):
    """Intraday store: AAA over two days, BBB missing one of AAA's bars."""
    root = tmp_path / "bars_1m"
    write_bars(
        str(root / "AAA" / "2024-03-14.csv"),
        [bar("2024-03-14 09:31:00", 10.0), bar("2024-03-14 09:32:00", 11.0)],
    )
    write_bars(
        str(root / "AAA" / "2024-03-15.csv"),
        [bar("2024-03-15 09:30:00", 12.0), bar("2024-03-15 09:31:00", 13.0)],
    )
    write_bars(str(root / "BBB" / "2024-03-14.csv"), [bar("2024-03-14 09:31:00", 20.0)])
    write_bars(str(root / "BBB" / "2024-03-15.csv"), [bar("2024-03-15 09:31:00", 21.0)])
    return str(root)


@pytest.fixture
def daily_store(tmp_path):
    root = tmp_path / "K_1D"
    write_bars(
        str(root / "AAA" / "ohlcv.csv"),
        [
            bar(day, close)[:6]
            for day, close in [("2024-03-13", 9.0), ("2024-03-14", 10.0), ("2024-03-15", 11.0)]
        ],
        BAR_COLUMNS[:-1],
    )
    return str(root)


def test_wide_result_shape_and_values(store):
    got = api.get_historical_data(
        ["BBB", "AAA"], ["PX_LAST", "PX_OPEN"], "2024-03-14", "2024-03-15 23:59:59", store
    )
    assert got.index.names == ["FLDS", "DATE"] and got.columns.name == "ID"
    assert got.columns.tolist() == ["AAA", "BBB"]
    assert got.index.get_level_values(0).unique().tolist() == ["PX_LAST", "PX_OPEN"]
    last = got.loc["PX_LAST"]
    assert last["AAA"].tolist() == [10.0, 11.0, 12.0, 13.0]
    assert last["BBB"].isna().tolist() == [False, True, True, False]
    assert last.loc[pd.Timestamp("2024-03-15 09:31:00"), "BBB"] == 21.0
    assert got.dtypes.tolist() == [np.float64, np.float64]
    pd.testing.assert_frame_equal(
        got,
        ref_query(
            ["BBB", "AAA"], ["PX_LAST", "PX_OPEN"], "2024-03-14", "2024-03-15 23:59:59", store
        ),
    )


def test_long_result_columns_and_labels(store):
    bars = api.get_historical_data(
        ["AAA", "BBB"], [], "2024-03-14", "2024-03-15 23:59:59", store, return_ohlcv=1
    )
    assert bars.columns.tolist() == [
        "DATE",
        "PX_OPEN",
        "PX_HIGH",
        "PX_LOW",
        "PX_LAST",
        "PX_VOLUME",
        "NUM_TRDS",
        "ID",
    ]
    assert bars.index.tolist() == [0, 1, 2, 3, 0, 1]
    assert bars["ID"].tolist() == ["AAA"] * 4 + ["BBB"] * 2
    assert bars["DATE"].dtype.kind == "M"
    assert bars["PX_VOLUME"].dtype == np.int64


@pytest.mark.parametrize(
    "end, n_rows",
    [
        ("2024-03-15", 2),
        ("2024-03-15 23:59:59", 4),
        ("2024-03-15 09:30", 2),
        ("2024-03-15 09:30:00", 3),
    ],
)
def test_end_compares_as_text(store, end, n_rows):
    # A bare end date selects the day file, but its bars sort after it as text.
    bars = intraday_request(store, start="2024-03-14", end=end, return_ohlcv=True)
    assert len(bars) == n_rows


@pytest.mark.parametrize(
    "convention, first",
    [
        ("start", "2024-03-15 09:30:00"),
        ("end", "2024-03-15 09:31:00"),
        ("END", "2024-03-15 09:31:00"),
        ("", "2024-03-15 09:31:00"),
    ],
)
def test_bar_convention(store, convention, first):
    bars = intraday_request(
        store,
        start="2024-03-15 09:31",
        end="2024-03-15 23:59:59",
        bar_convention=convention,
        return_ohlcv=True,
    )
    assert str(bars["DATE"].iloc[0]) == first


def test_start_convention_bound_is_written_with_seconds(store):
    # "2024-03-15 09:31" less a minute is "2024-03-15 09:30:00", so the bar at
    # 09:30:00 is kept, and a start that is only a date reaches back to the
    # previous day's last minute.
    bars = intraday_request(
        store,
        start="2024-03-15",
        end="2024-03-15 09:30:00",
        bar_convention="start",
        return_ohlcv=True,
    )
    assert bars["DATE"].astype(str).tolist() == ["2024-03-15 09:30:00"]


def test_selected_files_without_rows_in_range_contribute_nothing(store):
    bars = api.get_historical_data(
        ["AAA", "BBB"], [], "2024-03-15 16:00", "2024-03-15 09:00", store, return_ohlcv=True
    )
    assert len(bars) == 0


def test_no_data_error_and_missing_directory(store):
    with pytest.raises(ValueError) as exc:
        intraday_request(store, start="2024-04-01", end="2024-04-02")
    assert str(exc.value) == (
        "There is no historical data for AAA within time range: [2024-04-01 - 2024-04-02]!"
    )
    with pytest.raises(FileNotFoundError) as exc:
        intraday_request(store, tickers=["ZZZ"])
    assert str(exc.value) == f"Data was NOT found in {os.path.join(store, 'ZZZ')}!"


def test_start_and_end_are_read_only_when_a_file_is_listed(tmp_path, store):
    with pytest.raises(ValueError, match="^Unable to parse date string: '2024/03/14' with any"):
        intraday_request(store, start="2024/03/14")
    with pytest.raises(ValueError, match="^Unable to parse date string: 'soon' with any"):
        intraday_request(store, end="soon")
    os.makedirs(tmp_path / "empty" / "AAA")
    with pytest.raises(ValueError, match="^There is no historical data for AAA"):
        intraday_request(tmp_path / "empty", start="2024/03/14")


def test_stray_file_names_fail_the_request(store):
    write_bars(os.path.join(store, "AAA", "notes.csv"), [bar("2024-03-14 09:31:00", 1.0)])
    with pytest.raises(ValueError, match="does not match format '%Y-%m-%d'"):
        intraday_request(store)
    os.remove(os.path.join(store, "AAA", "notes.csv"))
    write_text(os.path.join(store, "AAA", "2024-03-16.csv.gz"), "")
    with pytest.raises(ValueError, match="does not match format"):
        intraday_request(store)


def test_file_reading_order_is_name_order(tmp_path):
    write_bars(str(tmp_path / "AAA" / "a2024-03-15.csv"), [bar("2024-03-15 09:31:00", 2.0)])
    write_bars(str(tmp_path / "AAA" / "2024-03-14.csv"), [bar("2024-03-15 09:31:00", 1.0)])
    write_bars(str(tmp_path / "AAA" / "é2024-03-13.csv"), [bar("2024-03-15 09:31:00", 3.0)])
    bars = intraday_request(tmp_path, start="2024-03-14", return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [1.0, 2.0]
    wide = intraday_request(tmp_path, start="2024-03-14")
    assert wide["AAA"].tolist() == [1.5]  # the mean of equal (field, date, ticker) cells


def test_field_check(store, daily_store):
    with pytest.raises(ValueError) as exc:
        intraday_request(store, flds=["PX_LAST", "PX_BID"])
    assert str(exc.value) == (
        "Only the following params are allow in `flds`: ['PX_OPEN', 'PX_HIGH', 'PX_LOW', "
        "'PX_LAST', 'PX_VOLUME', 'NUM_TRDS']."
    )
    with pytest.raises(ValueError) as exc:
        api.get_historical_data(["AAA"], ["NUM_TRDS"], "2024-03-13", "2024-03-15", daily_store)
    assert str(exc.value) == (
        "Only the following params are allow in `flds`: ['PX_OPEN', 'PX_HIGH', 'PX_LOW', "
        "'PX_LAST', 'PX_VOLUME']."
    )
    got = intraday_request(store, flds=["NUM_TRDS", "PX_LAST", "PX_LAST"])
    assert got.index.get_level_values(0).tolist() == ["NUM_TRDS"] * 4 + ["PX_LAST"] * 8


def test_daily_store(daily_store):
    got = api.get_historical_data(["AAA"], ["PX_LAST"], "2024-03-14", "2024-03-15", daily_store)
    assert got["AAA"].tolist() == [10.0, 11.0]
    assert got.index.get_level_values("DATE").tolist() == [
        pd.Timestamp("2024-03-14"),
        pd.Timestamp("2024-03-15"),
    ]
    # Never parsed as dates, and no error when nothing is in range.
    bars = api.get_historical_data(
        ["AAA"], [], "2025/01/01", "2025/12/31", daily_store, return_ohlcv=True
    )
    assert len(bars) == 0 and "NUM_TRDS" not in bars.columns
    with pytest.raises(FileNotFoundError):
        api.get_historical_data(["ZZZ"], [], "2024-03-14", "2024-03-15", daily_store)


def test_missing_measure_column_fails_the_wide_result(tmp_path):
    write_bars(
        str(tmp_path / "AAA" / "2024-03-15.csv"),
        [bar("2024-03-15 09:31:00", 1.0)[:6]],
        BAR_COLUMNS[:-1],
    )
    assert len(intraday_request(tmp_path, return_ohlcv=True)) == 1
    with pytest.raises(KeyError):
        intraday_request(tmp_path)


def test_rows_with_any_empty_cell_are_dropped(tmp_path):
    cols = BAR_COLUMNS + ["value"]
    write_bars(
        str(tmp_path / "AAA" / "2024-03-15.csv"),
        [bar("2024-03-15 09:31:00", 1.0) + (5,), bar("2024-03-15 09:32:00", 2.0) + (None,)],
        cols,
    )
    # A file with an extra column: the other file's rows get missing values there.
    write_bars(str(tmp_path / "AAA" / "2024-03-14.csv"), [bar("2024-03-14 09:31:00", 3.0)])
    bars = intraday_request(tmp_path, return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [1.0] and bars.columns[-2:].tolist() == ["VALUE", "ID"]
    wide = intraday_request(tmp_path, flds=["PX_LAST"])
    assert wide.index.tolist() == [("PX_LAST", pd.Timestamp("2024-03-15 09:31:00"))]


def test_ticker_listed_twice_and_no_tickers(store):
    bars = intraday_request(store, tickers=["AAA", "AAA"], return_ohlcv=True)
    assert len(bars) == 8
    assert intraday_request(store, tickers=["AAA", "AAA"]).columns.tolist() == ["AAA"]
    with pytest.raises(ValueError, match="No objects to concatenate"):
        intraday_request(store, tickers=[])


@pytest.mark.parametrize(
    "position, value, name, expected",
    [
        (0, ("AAA",), "tickers", "list"),
        (0, None, "tickers", "list"),
        (1, "PX_LAST", "flds", "list"),
        (2, None, "start", "str"),
        (3, 20240315, "end", "str"),
        (4, b"root", "csv_path", "str"),
        (5, None, "bar_convention", "str"),
    ],
)
def test_get_historical_data_argument_types(store, position, value, name, expected):
    args = [["AAA"], ["PX_LAST"], "2024-03-14", "2024-03-15", store, "end"]
    args[position] = value
    with pytest.raises(TypeError) as exc:
        api.get_historical_data(*args)
    assert str(exc.value) == (
        f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    )


def test_get_historical_data_refuses_subclasses_and_wrong_arity(store):
    class Names(list):
        pass

    with pytest.raises(TypeError, match="Argument 'tickers' .* got Names"):
        api.get_historical_data(Names(["AAA"]), [], "2024-03-14", "2024-03-15", store)
    with pytest.raises(TypeError):
        api.get_historical_data(["AAA"], [], "2024-03-14", "2024-03-15")
    with pytest.raises(TypeError):
        api.get_historical_data(["AAA"], [], "2024-03-14", "2024-03-15", store, "end", True, 1)


def test_get_data_always_fails():
    with pytest.raises(NotImplementedError) as exc:
        api.get_data(["AAA"], flds=["PX_LAST"])
    assert str(exc.value) == "`get_data` is not available in `localcsv`."
    with pytest.raises(TypeError, match="Argument 'flds' has incorrect type .*got tuple"):
        api.get_data(["AAA"], ("PX_LAST",))
    with pytest.raises(TypeError, match="Argument 'tickers' has incorrect type .*got NoneType"):
        api.get_data(None, [])


# ---------------------------------------------------------------------------
# Mended faults of the described procedure
# ---------------------------------------------------------------------------


def test_header_only_day_file_contributes_nothing(tmp_path):
    write_bars(str(tmp_path / "AAA" / "2024-03-14.csv"), [bar("2024-03-14 09:31:00", 1.25)])
    # Header only, with a column the other file lacks: no rows, no column and
    # no change of the other columns' types (concatenating it naively turns
    # them into object columns and the extra column wipes out every row).
    write_bars(str(tmp_path / "AAA" / "2024-03-15.csv"), [], BAR_COLUMNS + ["extra"])
    bars = intraday_request(tmp_path, return_ohlcv=True)
    assert bars.columns.tolist() == [
        "DATE",
        "PX_OPEN",
        "PX_HIGH",
        "PX_LOW",
        "PX_LAST",
        "PX_VOLUME",
        "NUM_TRDS",
        "ID",
    ]
    assert bars["PX_LAST"].dtype == np.float64 and bars["PX_VOLUME"].dtype == np.int64
    assert bars["PX_LAST"].tolist() == [1.25]
    os.remove(tmp_path / "AAA" / "2024-03-14.csv")
    with pytest.raises(ValueError, match="^There is no historical data for AAA"):
        intraday_request(tmp_path)


def test_equal_bar_times_keep_file_order(tmp_path):
    # Many equal times across two files: an unstable sort reorders them.
    times = [f"2024-03-15 09:{m:02d}:00" for m in range(30, 60)]
    write_bars(str(tmp_path / "AAA" / "a_2024-03-15.csv"), [bar(t, 1.0) for t in reversed(times)])
    write_bars(str(tmp_path / "AAA" / "b_2024-03-15.csv"), [bar(t, 2.0) for t in times])
    bars = intraday_request(tmp_path, return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [1.0, 2.0] * len(times)
    assert bars["DATE"].is_monotonic_increasing


def test_integer_prices_become_float_where_a_roll_scales_them(tmp_path):
    rows = [
        ("2024-03-15 09:31:00", 10, 10, 10, 10, 1, 1, "X"),
        ("2024-03-15 09:32:00", 11, 11, 11, 11, 1, 1, "X"),
        ("2024-03-15 09:33:00", 33, 33, 33, 33, 1, 1, "Y"),
    ]
    write_bars(str(tmp_path / "FUT" / "2024-03-15.csv"), rows, BAR_COLUMNS + ["ticker"])
    bars = intraday_request(tmp_path, tickers=["FUT"], return_ohlcv=True)
    for col in ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST"):
        assert bars[col].dtype == np.float64
        assert bars[col].tolist() == [30.0, 33.0, 33.0]
    assert bars["PX_VOLUME"].dtype == np.int64
    # Without a roll in range the columns keep their integer type.
    bars = intraday_request(tmp_path, tickers=["FUT"], end="2024-03-15 09:32:00", return_ohlcv=True)
    assert bars["PX_LAST"].dtype == np.int64 and bars["PX_LAST"].tolist() == [10, 11]


# ---------------------------------------------------------------------------
# Roll adjustment
# ---------------------------------------------------------------------------


def roll_store(root, contracts, closes):
    first = dt.datetime(2024, 3, 15, 9, 30)
    rows = [
        (
            (first + dt.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S"),
            c - 0.5,
            c + 1.0,
            c - 1.0,
            c,
            7,
            3,
            k,
        )
        for i, (k, c) in enumerate(zip(contracts, closes, strict=True))
    ]
    write_bars(os.path.join(root, "FUT", "2024-03-15.csv"), rows, BAR_COLUMNS + ["ticker"])
    return str(root)


@pytest.mark.parametrize(
    "contracts, closes, adjusted",
    [
        ("XXYY", [10.0, 11.0, 22.0, 23.0], [20.0, 22.0, 22.0, 23.0]),
        ("XYZ", [10.0, 20.0, 40.0], [40.0, 40.0, 40.0]),
        ("XYX", [10.0, 20.0, 10.0], [10.0, 10.0, 10.0]),
        ("XXXX", [10.0, 11.0, 12.0, 13.0], [10.0, 11.0, 12.0, 13.0]),
    ],
)
def test_roll_examples(tmp_path, contracts, closes, adjusted):
    root = roll_store(str(tmp_path), list(contracts), closes)
    bars = intraday_request(root, tickers=["FUT"], return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == adjusted
    factors = [a / c for a, c in zip(adjusted, closes, strict=True)]
    assert bars["PX_OPEN"].tolist() == [(c - 0.5) * f for c, f in zip(closes, factors, strict=True)]
    assert bars["PX_HIGH"].tolist() == [(c + 1.0) * f for c, f in zip(closes, factors, strict=True)]
    assert bars["PX_VOLUME"].tolist() == [7] * len(closes)
    assert bars["TICKER"].tolist() == list(contracts) and bars["ID"].tolist() == ["FUT"] * len(
        closes
    )
    assert bars.columns.tolist()[-2:] == ["TICKER", "ID"]
    wide = intraday_request(root, tickers=["FUT"])
    assert wide["FUT"].tolist() == adjusted


def test_roll_before_the_range_is_not_seen(tmp_path):
    root = roll_store(str(tmp_path), list("XXYY"), [10.0, 11.0, 22.0, 23.0])
    bars = intraday_request(root, tickers=["FUT"], start="2024-03-15 09:32:00", return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [22.0, 23.0]
    # Widening the range to include a later roll changes earlier rows.
    bars = intraday_request(root, tickers=["FUT"], end="2024-03-15 09:31:00", return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [10.0, 11.0]


def test_roll_with_zero_close_follows_ieee_division(tmp_path):
    root = roll_store(str(tmp_path), list("XYY"), [0.0, 5.0, 6.0])
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = ref_query(["FUT"], [], "2024-03-01", "2024-03-31", root, return_ohlcv=True)
    got = intraday_request(root, tickers=["FUT"], return_ohlcv=True)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_roll_with_text_prices_fails_like_pandas(tmp_path):
    rows = [
        ("2024-03-15 09:31:00", 1, 1, 1, "a", 1, 1, "X"),
        ("2024-03-15 09:32:00", 1, 1, 1, "b", 1, 1, "Y"),
    ]
    write_bars(str(tmp_path / "FUT" / "2024-03-15.csv"), rows, BAR_COLUMNS + ["ticker"])
    with pytest.raises(TypeError):
        intraday_request(tmp_path, tickers=["FUT"], return_ohlcv=True)


def test_roll_needs_price_columns_only_when_a_roll_is_seen(tmp_path):
    cols = ["time_key", "open", "high", "close", "volume", "num_trds", "ticker"]
    rows = [
        ("2024-03-15 09:31:00", 1.0, 1.0, 1.0, 1, 1, "X"),
        ("2024-03-15 09:32:00", 2.0, 2.0, 2.0, 1, 1, "Y"),
    ]
    write_bars(str(tmp_path / "FUT" / "2024-03-15.csv"), rows, cols)
    with pytest.raises(KeyError, match="low"):
        intraday_request(tmp_path, tickers=["FUT"], return_ohlcv=True)
    bars = intraday_request(tmp_path, tickers=["FUT"], end="2024-03-15 09:31:00", return_ohlcv=True)
    assert bars["PX_LAST"].tolist() == [1.0]


def test_roll_adjustment_is_bit_identical_to_pandas(tmp_path):
    rng = random.Random(3)
    for case in range(4):
        n = rng.randint(50, 400)
        contracts, closes, k = [], [], 0
        for _ in range(n):
            if rng.random() < 0.08:
                k = rng.randint(0, 5)  # includes switches back and one-row contracts
            contracts.append(f"C{k}")
            closes.append(round(rng.uniform(1, 500), rng.choice([1, 3, 9])))
        root = roll_store(str(tmp_path / f"s{case}"), contracts, closes)
        args = (["FUT"], [], "2024-03-01", "2024-03-31", root)
        got = api.get_historical_data(*args, return_ohlcv=True)
        pd.testing.assert_frame_equal(got, ref_query(*args, return_ohlcv=True), check_exact=True)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_query_agrees_with_pandas_on_generated_stores(tmp_path, seed):
    root = generate_store(tmp_path / "store", seed)
    for start, end, conv in [
        ("2024-03-04", "2024-03-09 23:59:59", "end"),
        ("2024-03-05 09:35", "2024-03-08 09:40:00", "start"),
        ("2024-03-06", "2024-03-07", "end"),
    ]:
        args = (["FUT", "AAA", "BBB"], ["PX_LAST", "NUM_TRDS"], start, end, root, conv)
        for ohlcv in (True, False):
            pd.testing.assert_frame_equal(
                api.get_historical_data(*args, ohlcv), ref_query(*args, ohlcv), check_exact=True
            )
