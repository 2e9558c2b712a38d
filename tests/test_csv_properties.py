"""Generated CSV text of any shape through the native loader and through pandas.

`api._load_csv_files(paths, lo, hi)` must return exactly what
    data = pd.concat([pd.read_csv(p) for p in paths])
    data[(data["time_key"] >= lo) & (data["time_key"] <= hi)]
returns, or raise the exception type those steps raise.  The generated files
here are not shaped like bar files: quotes holding separators and line breaks,
ragged rows, blank and comment-like lines, odd line endings, empty, repeated
and non-ASCII header names, arbitrary bytes, arbitrary text bounds.  Malformed
files must end in a Python exception with a message, never in a crash or a
silently different table.
"""

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas._libs.parsers import STR_NA_VALUES

from kelvane_data.from_localcsv import api

# Exceptions the pandas steps raise for the malformed files generated here
# (TypeError: text bounds compared with a time_key column read as numbers).
CLEAR_ERRORS = (
    pd.errors.ParserError,
    pd.errors.EmptyDataError,
    UnicodeDecodeError,
    KeyError,
    TypeError,
)

SETTINGS = settings(
    max_examples=120,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def plain(paths, lo, hi):
    data = pd.concat([pd.read_csv(p) for p in paths])
    if lo is None and hi is None:
        return data
    key = data["time_key"]
    mask = None
    if lo is not None:
        mask = key >= lo
    if hi is not None:
        mask = (key <= hi) if mask is None else mask & (key <= hi)
    return data[mask]


def outcome(call):
    try:
        return call(), None
    except Exception as exc:  # compared below
        return None, exc


def assert_agree(paths, lo=None, hi=None):
    expected, expected_error = outcome(lambda: plain(paths, lo, hi))
    got, error = outcome(lambda: api._load_csv_files(paths, lo, hi))
    if expected_error is not None:
        assert error is not None, f"pandas raised {expected_error!r}, the native loader did not"
        assert type(error) is type(expected_error), (error, expected_error)
        assert str(error), "exception without a message"
        return expected_error
    assert error is None, f"the native loader raised {error!r}, pandas did not"
    # Row labels apart: pandas builds tuple labels (with NaN inside, which
    # never equals itself) when rows are longer than the header.
    pd.testing.assert_frame_equal(
        got.reset_index(drop=True), expected.reset_index(drop=True), check_exact=True
    )
    assert list(got.dtypes) == list(expected.dtypes)
    assert type(got.index) is type(expected.index)
    assert got.index.names == expected.index.names
    assert got.index.equals(expected.index) or repr(got.index) == repr(expected.index)
    return None


@pytest.fixture
def write(tmp_path):
    counter = iter(range(10**6))

    def write(content):
        path = tmp_path / f"f{next(counter):04d}.csv"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return str(path)

    return write


# ---------------------------------------------------------------------------
# Text of any CSV shape
# ---------------------------------------------------------------------------

PLAIN_CELLS = st.one_of(
    st.sampled_from(sorted(STR_NA_VALUES)),
    st.integers(-(2**64), 2**64).map(str),
    st.floats(allow_nan=True).map(repr),
    st.sampled_from(
        ["True", "false", " ", "#", "-", ".", "1e5", "1d5", "0x1A", "1_000", "½", "١٢"]
    ),
    st.sampled_from(["2024-01-01", "2024-01-02 09:30:00", "2024-01-03", "ä", "z"]),
    st.text(alphabet="ab 019.,-+eE#\t\"'\r\n\\", max_size=6),
    st.text(max_size=4),  # any code point, surrogates excluded
)


@st.composite
def cells(draw):
    cell = draw(PLAIN_CELLS)
    if draw(st.integers(0, 5)) == 0:  # a quoted cell: may hold separators and line breaks
        cell = '"' + cell.replace('"', '""') + '"'
    return cell


@st.composite
def csv_texts(draw):
    names = draw(
        st.lists(
            st.one_of(st.sampled_from(["time_key", "a", "b", "", " a", "time_key"]), cells()),
            min_size=1,
            max_size=4,
        )
    )
    if draw(st.booleans()):
        names[0] = "time_key"
    lines = [",".join(names)]
    for _ in range(draw(st.integers(0, 6))):
        kind = draw(st.integers(0, 9))
        if kind == 0:
            lines.append(draw(st.sampled_from(["", "   ", "#c", "\t"])))
            continue
        width = len(names) if kind > 2 else draw(st.integers(1, len(names) + 2))
        lines.append(",".join(draw(cells()) for _ in range(width)))
    ending = draw(st.sampled_from(["\n", "\r\n", "\r"]))
    text = ending.join(lines) + draw(st.sampled_from(["", ending]))
    return ("\ufeff" if draw(st.integers(0, 19)) == 0 else "") + text


BOUNDS = st.one_of(
    st.none(),
    st.sampled_from(["2024-01-02", "2024-01-02 23:59:59", "", "a", "ä", "\U0010ffff"]),
    st.text(max_size=3),
)


@SETTINGS
@given(st.lists(csv_texts(), min_size=1, max_size=3), BOUNDS, BOUNDS)
def test_any_csv_shape_matches_pandas(write, contents, lo, hi):
    paths = [write(c) for c in contents]
    error = assert_agree(paths)
    if error is None:
        assert_agree(paths, lo, hi)
    else:
        assert isinstance(error, CLEAR_ERRORS), repr(error)


@SETTINGS
@given(
    st.lists(
        st.tuples(st.text(max_size=4), st.integers(-5, 5)),
        min_size=1,
        max_size=12,
    ),
    BOUNDS,
    BOUNDS,
)
def test_text_bounds_compare_like_python_strings(write, rows, lo, hi):
    # Any non-empty time_key texts (byte order of UTF-8 against code-point order).
    body = "".join(f"{key.replace(',', ';').strip() or 'k'},{n}\n" for key, n in rows)
    text = "time_key,n\n" + body.replace("\r", " ").replace('"', " ").replace("\n\n", "\n")
    assert_agree([write(text)], lo, hi)


# ---------------------------------------------------------------------------
# Arbitrary bytes: malformed files end in an exception, as with pandas
# ---------------------------------------------------------------------------


@SETTINGS
@given(
    st.sampled_from([b"", b"time_key,a\n", b"time_key,a\nx,1\n", b"\xef\xbb\xbf"]),
    st.binary(max_size=40),
)
def test_arbitrary_bytes_fail_like_pandas(write, head, tail):
    paths = [write(head + tail), write("time_key,a\n2024-01-02,1\n")]
    for order in (paths, paths[::-1]):
        error = assert_agree(order, "2024", "2025")
        if error is not None:
            assert isinstance(error, CLEAR_ERRORS), repr(error)


@pytest.mark.parametrize(
    "content, error",
    [
        (b"", pd.errors.EmptyDataError),
        (b"time_key,a\nx,1\ny,1,2,3\n", pd.errors.ParserError),  # row longer than the header
        (b"time_key,a\nx,\xff\xfe\n", UnicodeDecodeError),
        (b"time_key,a\nx,\xed\xa0\x80\n", UnicodeDecodeError),  # encoded surrogate
        (b'time_key,a\nx,"unclosed\n', pd.errors.ParserError),
        (b"a,b\n1,2\n", KeyError),  # no time_key to filter on
    ],
)
def test_malformed_file_raises_clear_exception(write, content, error):
    paths = [write(content)]
    with pytest.raises(error):
        api._load_csv_files(paths, "a", "z")
    assert isinstance(assert_agree(paths, "a", "z"), error)
