"""Native CSV loading of the local store, checked against the plain pandas steps.

`_load_csv_files(paths, lo, hi)` must equal
    data = pd.concat([pd.read_csv(p) for p in paths])
    data[(data["time_key"] >= lo) & (data["time_key"] <= hi)]
exactly: columns, order, dtypes, values (bit for bit), row labels.
"""

import os
import random

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas._libs.parsers import STR_NA_VALUES

from kelvane_data.from_localcsv import api

NA_TOKENS = sorted(STR_NA_VALUES)


def plain(paths, lo=None, hi=None, skip_empty=False):
    frames = [pd.read_csv(p) for p in paths]
    if skip_empty:
        frames = [f for f in frames if len(f.index)]
        if not frames:
            return pd.DataFrame()
    # A single remaining table is the stacking's result as it is (still filtered).
    data = frames[0] if skip_empty and len(frames) == 1 else pd.concat(frames)
    if lo is None and hi is None:
        return data
    key = data["time_key"]
    mask = None
    if lo is not None:
        mask = key >= lo
    if hi is not None:
        mask = (key <= hi) if mask is None else mask & (key <= hi)
    return data[mask]


def assert_same(paths, lo=None, hi=None, skip_empty=False):
    """Both ways give the same table, or both raise the same exception type."""
    try:
        expected = plain(paths, lo, hi, skip_empty)
    except Exception as exc:  # the native loader must fail the same way
        with pytest.raises(type(exc)):
            api._load_csv_files(paths, lo, hi, skip_empty=skip_empty)
        return None
    got = api._load_csv_files(paths, lo, hi, skip_empty=skip_empty)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert list(got.dtypes) == list(expected.dtypes)
    assert type(got.index) is type(expected.index)
    assert got.columns.dtype == expected.columns.dtype
    for name in got.columns:  # str columns assembled from raw buffers must be sound
        arrow = getattr(got[name].array, "_pa_array", None)
        if arrow is not None:
            arrow.validate(full=True)
    return got


@pytest.fixture
def write(tmp_path):
    counter = iter(range(10**6))

    def write(content, name=None):
        path = tmp_path / (name or f"f{next(counter):04d}.csv")
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


@pytest.fixture
def file_reads(monkeypatch):
    """Paths that reached pd.read_csv (the fallback) during the test."""
    seen = []
    original = pd.read_csv

    def spy(source, *args, **kwargs):
        if isinstance(source, str):
            seen.append(source)
        return original(source, *args, **kwargs)

    monkeypatch.setattr(pd, "read_csv", spy)
    return seen


# Files the native reader parses itself: the result must equal pandas' without
# any file going to pd.read_csv.
NATIVE_FILES = {
    "bars": "time_key,open,high,low,close,volume\n"
    "2024-03-15 09:31:00,1.5,2,1,1.75,100\n2024-03-15 09:32:00,1.25,2.5,1,2,200\n",
    "crlf": "time_key,a,b\r\n2024-01-02,1,x\r\n2024-01-03,2,y\r\n",
    "no final newline": "time_key,a\n2024-01-02,1\n2024-01-03,2",
    "every missing token": "time_key,num,txt\n"
    + "".join(f"2024-01-{i + 1:02d},{t},{t}\n" for i, t in enumerate(NA_TOKENS))
    + "2024-02-01,1,word\n",
    "int with missing rounds like a cast": "time_key,a\nx,9007199254740993\ny,\n",
    "int64 extremes": "time_key,a\nx,9223372036854775807\ny,-9223372036854775808\n",
    "leading zeros and signs": "time_key,a,b\nx,007,+1.50\ny,-0,-0.0\nz,+5,00.25\n",
    "blanks around numbers": "time_key,a,b\nx, 5 ,\t1.5 \ny,6\t, 2\n",
    "infinities": "time_key,a\nx,inf\ny,-Infinity\nz,+INF\nw,-iNfInItY\nv,1\n",
    "exponents": "time_key,a\nx,1e3\ny,1.5E-7\nz,-2.5e+10\nw,123456789012345e-22\nv,.5\nu,7.\n",
    "fifteen digits": "time_key,a\nx,0.123456789012345\ny,123456789.012345\nz,999999999999999\n",
    "all missing column": "time_key,a,b\nx,,1\ny,NA,2\n",
    "text keeps raw cells": "time_key,a\nx,007\ny, padded \nz,1.5\nw,2024-01-02\nv,TRUEish\n",
    "unicode": "time_key,名前,a\n2024-01-02,Zürich €,1\n2024-01-03,日本,2\n",
    "repeated text": "time_key,ticker\nx,ESH4\ny,ESH4\nz,ESM4\nw,ESH4\n",
    "header with blanks": "time_key, open ,a b\nx,1,2\n",
    # Commas at every position of the 8-byte words lines are scanned in, next
    # to empty cells and bytes above 0x7F.
    "cells of every width": "time_key,a,b,c\n"
    + "".join(f"t{w:02d},{'7' * w},{'é' * (w % 5)},{'x' * (17 - w)}\n" for w in range(1, 18))
    + "t99,,,\n",
}


@pytest.mark.parametrize("content", NATIVE_FILES.values(), ids=NATIVE_FILES.keys())
def test_single_file_parsed_natively(write, file_reads, content):
    path = write(content)
    assert_same([path])
    assert file_reads == [path]  # only the reference read above


# Files pandas reads differently from the simple layout or with a precision
# the native parser cannot promise: the file goes to pandas, same result.
FALLBACK_FILES = {
    "quotes": 'time_key,a\nx,"1,5"\ny,2\n',
    "ragged short": "time_key,a,b\nx,1\ny,2,3\n",
    "ragged long": "time_key,a\nx,1,2\ny,2\n",
    "extra column becomes the index": "time_key,a\nx,1,2\ny,2,3\n",
    "header only": "time_key,a,b\n",
    "empty file": "",
    "bom": "\ufefftime_key,a\nx,1\n",
    "invalid utf-8": b"time_key,a\nx,\xff\n",
    "nul byte": b"time_key,a\nx,1\x00\n",
    "lone carriage return": "time_key,a\rx,1\ry,2\r",
    "blank line": "time_key,a\nx,1\n\ny,2\n",
    "whitespace line": "time_key,a\nx,1\n   \ny,2\n",
    "comment-like line": "time_key,a\n#x,1\ny,2\n",
    "duplicate names": "time_key,a,a\nx,1,2\n",
    "unnamed column": "time_key,,b\nx,1,2\n",
    "bool": "time_key,a\nx,True\ny,false\n",
    "bool any case": "time_key,a\nx,tRuE\ny,FALSE\n",
    "bool with missing": "time_key,a\nx,True\ny,\n",
    "uint64": "time_key,a\nx,18446744073709551615\ny,1\n",
    "int64 overflow with negative": "time_key,a\nx,9223372036854775808\ny,-1\n",
    "tricky float 1": "time_key,a\nx,0.30000000000000004\n",
    "tricky float 2": "time_key,a\nx,1.700000000000000177635684\n",
    "tricky float 3": "time_key,a\nx,90071992547409930.0\n",
    "long int among floats": "time_key,a\nx,12345678901234567\ny,1.5\n",
    "large exponent": "time_key,a\nx,1e300\ny,2.5\n",
    "nan word": "time_key,a\nx,NAN\ny,1\n",
    "blank infinity": "time_key,a\nx, inf\ny,1\n",
    "lone sign": "time_key,a\nx,-\ny,1\n",
    "fortran exponent": "time_key,a\nx,1d3\ny,1\n",
}


@pytest.mark.parametrize("content", FALLBACK_FILES.values(), ids=FALLBACK_FILES.keys())
def test_unusual_file_falls_back_to_pandas(write, content):
    path = write(content)
    assert_same([path])
    assert_same([path, write(NATIVE_FILES["bars"])])


def test_file_spanning_pandas_chunks_falls_back(write, file_reads):
    # 32 columns: pandas infers types per chunk of 16384 rows.
    header = "time_key," + ",".join(f"c{i}" for i in range(31))
    rows = [f"t{r:05d}," + ",".join(str(r + i) for i in range(31)) for r in range(9000)]
    path = write(header + "\n" + "\n".join(rows) + "\nlast," + ",".join("x" * 31) + "\n")
    assert_same([path])
    assert file_reads.count(path) == 2


def test_missing_file_and_directory_raise_pandas_errors(write, tmp_path):
    good = write(NATIVE_FILES["bars"])
    with pytest.raises(FileNotFoundError):
        api._load_csv_files([good, str(tmp_path / "absent.csv")])
    with pytest.raises((IsADirectoryError, PermissionError)):
        api._load_csv_files([good, str(tmp_path)])


def test_argument_checks():
    with pytest.raises(TypeError, match="Argument 'paths' has incorrect type"):
        api._load_csv_files(("a.csv",))
    with pytest.raises(TypeError, match="Argument 'paths' has incorrect type"):
        api._load_csv_files([1])
    with pytest.raises(TypeError, match="Argument 'time_lower' has incorrect type"):
        api._load_csv_files([], 5)
    with pytest.raises(ValueError, match="No objects to concatenate"):
        api._load_csv_files([])
    # A bound the interpreter cannot encode gets its own error, not a crash.
    with pytest.raises(UnicodeEncodeError):
        api._load_csv_files([], "\ud800")


# ---------------------------------------------------------------------------
# Stacking several files
# ---------------------------------------------------------------------------

STACKS = {
    "same layout": [NATIVE_FILES["bars"], NATIVE_FILES["bars"]],
    "int then float": ["time_key,a\nx,1\n", "time_key,a\ny,1.5\n"],
    "int column missing in a file": ["time_key,a,b\nx,1,2\n", "time_key,b\ny,3\n"],
    "first-seen column order": ["time_key,b,c\nx,1,u\n", "time_key,d,a\ny,v,2\n"],
    "text column missing in a file": ["time_key,t\nx,u\n", "time_key,n\ny,1\n"],
    "int with missing in one file": ["time_key,a\nx,1\ny,\n", "time_key,a\nz,2\n"],
    "all-missing column then text": ["time_key,a\nx,\n", "time_key,a\ny,u\n"],
    "text then numbers": ["time_key,a\nx,u\n", "time_key,a\ny,1\n"],
    "with a fallback file": [NATIVE_FILES["bars"], 'time_key,open\n"x",1\n'],
    "with a header-only file": [NATIVE_FILES["bars"], "time_key,open,extra\n"],
}


@pytest.mark.parametrize("contents", STACKS.values(), ids=STACKS.keys())
@pytest.mark.parametrize("skip_empty", [False, True])
def test_stacking_matches_concat(write, contents, skip_empty):
    paths = [write(c) for c in contents]
    assert_same(paths, skip_empty=skip_empty)
    assert_same(paths, "x", "y", skip_empty=skip_empty)


def test_only_empty_files_with_skip_empty_give_empty_frame(write):
    got = api._load_csv_files([write("time_key,a\n")], skip_empty=True)
    pd.testing.assert_frame_equal(got, pd.DataFrame())


def day_file(day, rows, rng, extra=""):
    lines = ["time_key,open,high,low,close,volume,num_trds" + (",ticker" if extra else "")]
    for r in range(rows):
        places = rng.choice([2, 4, 6])
        price = rng.uniform(10, 5000)
        cells = [
            f"{day} {9 + (30 + r) // 60:02d}:{(30 + r) % 60:02d}:00",
            *(f"{price + delta:.{places}f}" for delta in (0, 0.25, -0.25)),
            f"{price + rng.choice([-0.5, 0, 0.5]):.{places}f}",
            str(rng.randrange(0, 10**7)) if rng.random() > 0.01 else "",
            str(rng.randrange(0, 5000)),
        ]
        if extra:
            cells.append(extra)
        lines.append(",".join(cells))
    return "\n".join(lines) + "\n"


def test_many_day_files_with_time_filter(write, file_reads):
    rng = random.Random(7)
    paths = [
        write(day_file(f"2024-03-{d:02d}", rng.randrange(0, 60), rng, "ESH4" if d % 2 else ""))
        for d in range(1, 29)
    ]
    empty = sum(1 for p in paths if len(pd.read_csv(p)) == 0)
    file_reads.clear()
    assert_same(paths)
    assert_same(paths, "2024-03-05 09:45:00", "2024-03-20 10:00:00")
    assert_same(paths, "2024-03-05 09:45:00", None)
    assert_same(paths, None, "2024-03-05")
    assert_same(paths, "2024-04-01", "2024-05-01")  # nothing kept
    # Header-only files (0 data rows) are the only ones pandas reads itself.
    assert len(file_reads) == 5 * len(paths) + 5 * empty


def test_time_filter_edges(write):
    paths = [
        write("time_key,a\n2024-01-02 09:30,1\n,2\nNA,3\n2024-01-02,4\nä,5\n"),
        write("time_key,a\n2024-01-02 09:30,6\n2024-01-03,7\n"),
    ]
    for lo, hi in [
        ("2024-01-02 09:30", "2024-01-02 09:30"),  # both bounds inclusive
        ("2024-01-02", "2024-01-02 23:59:59"),
        ("", "\U0010ffff"),  # everything except missing keys
        ("b", "z"),
        ("2024-01-03", "2024-01-02"),
    ]:
        assert_same(paths, lo, hi)


@pytest.mark.parametrize(
    "contents",
    [
        ["time_key,a\n1,2\n3,4\n", "time_key,a\nx,1\n"],  # numeric time_key in one file
        ["a\n1\n", "a\n2\n"],  # no time_key at all
        ["time_key,a\nx,1\n", "a\n2\n"],  # time_key missing in one file
    ],
)
def test_time_filter_on_non_text_key_behaves_like_pandas(write, contents):
    assert_same([write(c) for c in contents], "0", "z")


# ---------------------------------------------------------------------------
# Generated text
# ---------------------------------------------------------------------------

CELLS = st.one_of(
    st.sampled_from(NA_TOKENS),
    st.integers(-(2**63), 2**63 - 1).map(str),
    st.integers(-999, 999).map(lambda i: f"{i:04d}"),
    st.floats(allow_nan=False, width=64).map(repr),
    st.floats(allow_nan=False, allow_infinity=False).map(lambda f: f"{f:.6e}"),
    st.decimals(allow_nan=False, allow_infinity=False, places=4).map(str),
    st.sampled_from(["inf", "-Infinity", "+inf", " 1.5", "2 ", "True", "x", "a b", "é", "-", "."]),
    st.text(alphabet="abc019.-+eE ", max_size=5),
)


@st.composite
def csv_files(draw):
    width = draw(st.integers(1, 4))
    names = ["time_key"] + [f"c{i}" for i in range(width)]
    kinds = [draw(st.sampled_from(["int", "float", "any"])) for _ in range(width)]
    rows = draw(st.integers(1, 8))
    lines = [",".join(names)]
    for _ in range(rows):
        cells = [draw(st.sampled_from(["2024-01-01", "2024-01-02", "2024-01-03", ""]))]
        for kind in kinds:
            if kind == "int":
                cell = draw(st.one_of(st.integers(-(10**17), 10**17).map(str), st.just("")))
            elif kind == "float":
                cell = draw(
                    st.one_of(
                        st.floats(allow_nan=False).map(repr),
                        st.integers(-(10**6), 10**6).map(lambda i: f"{i / 1000}"),
                        st.just(""),
                    )
                )
            else:
                cell = draw(CELLS)
            cells.append(cell.replace(",", ";").replace("\n", " "))
        lines.append(",".join(cells))
    ending = draw(st.sampled_from(["\n", "\r\n"]))
    return ending.join(lines) + draw(st.sampled_from(["", ending]))


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(st.lists(csv_files(), min_size=1, max_size=3))
def test_generated_files_match_pandas(write, contents):
    paths = [write(c) for c in contents]
    assert_same(paths)
    assert_same(paths, "2024-01-02", "2024-01-03")


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    st.lists(
        st.tuples(st.integers(0, 10**15 - 1), st.integers(0, 15), st.integers(-40, 40)),
        min_size=1,
        max_size=30,
    )
)
def test_short_decimals_convert_exactly(write, parts):
    # Up to 15 significant digits with a small exponent: converted natively,
    # bit-identical to pandas.
    cells = []
    for digits, point, exp in parts:
        text = str(digits)
        point = min(point, len(text))
        mantissa = text[: len(text) - point] + "." + text[len(text) - point :]
        cells.append(mantissa + (f"e{exp}" if exp else ""))
    path = write("time_key,a\n" + "".join(f"t,{c}\n" for c in cells))
    got = assert_same([path])
    expected = pd.read_csv(path)["a"].to_numpy()
    assert np.array_equal(got["a"].to_numpy().view(np.int64), expected.view(np.int64))


def test_concurrent_calls_are_independent(write):
    from concurrent.futures import ThreadPoolExecutor

    rng = random.Random(3)
    sets = [[write(day_file(f"2024-05-{d:02d}", 30, rng)) for d in range(1, 6)] for _ in range(4)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(api._load_csv_files, sets))
    for paths, got in zip(sets, results, strict=True):
        pd.testing.assert_frame_equal(got, plain(paths), check_exact=True)


def test_path_with_undecodable_bytes(tmp_path):
    name = os.fsdecode(b"d\xff.csv")
    path = tmp_path / name
    path.write_text("time_key,a\nx,1\n")
    assert_same([str(path)])
