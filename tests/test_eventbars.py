"""kelvane_data.from_bqia.eventbars through the offline substitutes of the query
service (offline/bql) and of the intraday library (offline/bloomberg).

offline/ is on sys.path from tests/conftest.py on, so the module's `bq` is the
offline service and its `bqia` the offline intraday library; the `offline_data`
fixture names their reference data (bars: January to March 2024)."""

import datetime as dt
import os
import sys
import textwrap

import bql
import numpy as np
import pandas as pd
import pytest
import pytz
from bloomberg.bquant import intraday
from make_reference_data import SECURITIES, figi_of
from pandas.tseries.offsets import BusinessDay, DateOffset

from kelvane_data.from_bqia import eventbars as eb
from kelvane_data.from_bqia import querykit as qk

FIGI = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}
NAME = {ident: name for ident, name, *_ in SECURITIES}
SPX, ESH4, ESM4, IBM = (FIGI[i] for i in ("SPX Index", "ESH4 Index", "ESM4 Index", "IBM US Equity"))
NEW_YORK = "America/New_York"
EVENT_COLUMNS = ["EVENT_NAME", "event_datetime", "datetime", "time_diff"]
SORT_KEYS = ["EVENT_NAME", "event_datetime", "key", "datetime"]
ES = {"es": ("ES", "Index", 5)}
CPI_WEEK = {"start": "2024-03-11", "end": "2024-03-16"}


class SpyService:
    """The offline query service, recording what is executed."""

    def __init__(self):
        self.service = bql.Service()
        self.data, self.func, self.univ = self.service.data, self.service.func, self.service.univ
        self.executed = []

    def execute(self, request):
        self.executed.append(request)
        return self.service.execute(request)


class SpyLibrary:
    """The offline intraday library, recording set_config and get_bars calls."""

    def __init__(self):
        self.calls = []

    def set_config(self, config):
        self.calls.append(("set_config", config))
        return intraday.set_config(config)

    def get_bars(self, **kwargs):
        self.calls.append(("get_bars", kwargs))
        return intraday.get_bars(**kwargs)

    def __getattr__(self, name):
        return getattr(intraday, name)

    def last(self, name):
        return [args for called, args in self.calls if called == name][-1]


@pytest.fixture
def spies(offline_data, monkeypatch):
    """Recording stand-ins for the module's `bq` and `bqia`, and for querykit's `bq`
    (which the FIGI look-ups of the label columns use)."""
    own, labels, library = SpyService(), SpyService(), SpyLibrary()
    monkeypatch.setattr(eb, "bq", own)
    monkeypatch.setattr(qk, "bq", labels)
    monkeypatch.setattr(eb, "bqia", library)
    intraday.reset()
    yield own, labels, library
    intraday.reset()


def id_table(rows):
    return pd.DataFrame(rows, columns=["custom", "parsekey", "figi"])


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------


def test_module_globals():
    import re
    import warnings

    assert (eb.os, eb.warnings, eb.pd, eb.dt, eb.pytz, eb.re) == (os, warnings, pd, dt, pytz, re)
    assert (eb.BusinessDay, eb.DateOffset, eb.timedelta) == (BusinessDay, DateOffset, dt.timedelta)
    assert eb.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")
    assert eb.bqia is intraday and eb.bql is bql and isinstance(eb.bq, bql.Service)
    assert eb.bq is not qk.bq  # each module holds its own service
    assert eb.get_figi_to_id_mapping is qk.get_figi_to_id_mapping
    assert eb.round_event_datetime is qk.round_event_datetime
    assert eb.PACKAGES == ["macro", "equity", "fixed-income"]
    assert eb.get_intraday_bars.__doc__.startswith(
        "get_intraday_bars(dict_sec_pcs={'spx': ('spx index', '')}, dict_fut=None, "
        "start='2024-06-01', end='2024-07-01', security_id_type='custom', "
        "downsample_freq=None, tz=None, packages=['equity', 'macro', 'fixed-income'], "
        "add_description=True)"
    )


LOAD = """
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from kelvane_data.from_bqia import eventbars as eb
    print("warnings:", [str(w.message) for w in caught])
    print("bound:", hasattr(eb, "bqia"), hasattr(eb, "bql"), hasattr(eb, "bq"), eb.SHOW_WARNINGS)
    import pandas as pd
    cal = pd.DataFrame({"EVENT_NAME": ["CPI"],
                        "event_datetime": [pd.Timestamp("2024-03-12 08:30:40", tz="UTC")]})
    windows = eb.get_event_metadata(cal)
    print("windows:", len(windows), windows["event_datetime"].iloc[0])
    for call in (lambda: eb.get_roll_config({"es": ("ES", "Index", 5)}),
                 lambda: eb.set_intraday_config(),
                 lambda: eb.get_id_mapping({"spx": ("spx index", "")}),
                 lambda: eb.get_intraday_bars()):
        try:
            call()
            print("ok")
        except Exception as exc:
            print(type(exc).__name__ + ":", exc)
"""
NO_BQIA = "NameError: name 'bqia' is not defined"
NO_BQ = "NameError: name 'bq' is not defined"


def _path_with(tmp_path, libraries):
    """sys.path without offline/, plus a folder holding the named substitutes."""
    offline = os.path.dirname(bql.__path__[0])
    for name in libraries:
        os.symlink(os.path.join(offline, name), tmp_path / name)
    kept = [p for p in sys.path if p and os.path.abspath(p) != offline]
    return os.pathsep.join([str(tmp_path), *kept])


@pytest.mark.parametrize(
    "libraries, warned, bound, outcomes",
    [
        (
            [],
            [
                "[bqia] 'bqia' is not installed.",
                "'bql' is not installed.",
                "[bqia] 'bql' is not installed.",
            ],  # the last from querykit, loaded on import
            "False False False",
            [NO_BQIA, NO_BQIA, NO_BQ, NO_BQ],
        ),
        (
            ["bql"],
            ["[bqia] 'bqia' is not installed."],
            "False True True",
            [NO_BQIA, NO_BQIA, "ok", NO_BQIA],
        ),
        (["bql", "bloomberg"], [], "True True True", ["ok", "ok", "ok", "ok"]),
    ],
)
@pytest.mark.parametrize("show", [None, "0", "true", "1"])
def test_loads_without_the_libraries(
    run_py, offline_data, tmp_path, libraries, warned, bound, outcomes, show
):
    env = {"PYTHONPATH": _path_with(tmp_path, libraries), "SHOW_WARNINGS": show}
    result = run_py(textwrap.dedent(LOAD), env=env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"warnings: {warned if show == '1' else []}"
    assert lines[1] == f"bound: {bound} {show == '1'}"
    assert lines[2] == "windows: 16 2024-03-12 08:30:00+00:00"
    assert lines[3:] == outcomes


# ---------------------------------------------------------------------------
# Intraday configuration and futures roll
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("with_ids", [False, True])
@pytest.mark.parametrize("with_roll", [False, True])
@pytest.mark.parametrize("packages", [None, ["macro"], []])
def test_set_intraday_config_sends_what_is_given(spies, with_ids, with_roll, packages):
    ids = id_table([("spx", "spx index", SPX)]) if with_ids else None
    roll = intraday.FuturesRollFactory({}) if with_roll else None
    kwargs = {} if packages is None else {"packages": packages}
    assert eb.set_intraday_config(ids, roll, **kwargs) is None
    config = spies[2].last("set_config")
    expected = ["security_id_mapping"] * with_ids + ["futures_roll_factory"] * with_roll
    assert list(config) == [*expected, "enabled_packages"]
    assert config.get("security_id_mapping") is ids
    assert config.get("futures_roll_factory") is roll
    if packages is None:
        assert config["enabled_packages"] == ["equity", "macro", "fixed-income"]
    else:
        assert config["enabled_packages"] is packages


def test_default_packages_are_built_once(spies):
    library = spies[2]
    eb.set_intraday_config()
    first = library.last("set_config")["enabled_packages"]
    eb.set_intraday_config(id_mapping=None)
    assert library.last("set_config")["enabled_packages"] is first
    eb.get_intraday_bars(None, None, **CPI_WEEK)
    bars_default = library.last("set_config")["enabled_packages"]
    eb.get_intraday_bars(None, None, **CPI_WEEK)
    assert library.last("set_config")["enabled_packages"] is bars_default
    assert bars_default is not first and bars_default == first
    assert bars_default is not eb.PACKAGES


def test_get_roll_config_builds_the_factory(spies):
    factory = eb.get_roll_config({"es": ("ES", "Index", 5), "ty": ["TY", "Comdty", 0]})
    assert isinstance(factory, intraday.FuturesRollFactory)
    assert list(factory.roll_configs) == ["es", "ty"]
    assert factory["es"] == intraday.FuturesRollConfig("ES", "Index", DateOffset(5))
    assert factory["ty"] == intraday.FuturesRollConfig("TY", "Comdty", DateOffset(0))
    assert eb.get_roll_config(dict_fut={}).roll_configs == {}


@pytest.mark.parametrize("value", [("ES", "Index"), ("ES", "Index", 5, 6), 5, "ESIndex"])
def test_get_roll_config_unpacks_exactly_three(spies, value):
    try:
        _root, _key, _offset = value
    except (TypeError, ValueError) as exc:
        expected = exc
    with pytest.raises(type(expected)) as raised:
        eb.get_roll_config({"es": value})
    assert str(raised.value) == str(expected)


def test_get_roll_config_of_none():
    with pytest.raises(AttributeError, match=r"'NoneType' object has no attribute 'items'"):
        eb.get_roll_config(None)


# ---------------------------------------------------------------------------
# Identifier table and intraday bars
# ---------------------------------------------------------------------------


def test_get_id_mapping_with_and_without_suffixes(spies):
    table = eb.get_id_mapping(
        {
            "spx": ("spx index", ""),
            "gone": ("NOPE Index", ""),  # not resolved: left out
            "ibm": ("IBM US Equity", "xyz"),
            "eur": ("EUR Curncy", "BGN"),
        }
    )
    expected = id_table(
        [
            ("spx", "spx index", SPX),
            ("ibm", "IBM US Equity", IBM + ".xyz"),
            ("eur", "EUR Curncy", FIGI["EUR Curncy"] + ".BGN"),
        ]
    )
    pd.testing.assert_frame_equal(table, expected)
    (request,) = spies[0].executed
    assert request.universe == ["spx index", "NOPE Index", "IBM US Equity", "EUR Curncy"]
    (item,) = request.items.values()
    assert list(request.items) == ["figi"] and item.name == "id_bb_global" and item.drop_missing


def test_get_id_mapping_edge_cases(spies):
    empty = eb.get_id_mapping({})
    assert list(empty.columns) == ["custom", "parsekey", "figi"] and empty.empty
    with pytest.raises(IndexError):
        eb.get_id_mapping({"spx": ("spx index",)})
    with pytest.raises(TypeError, match=r"suffix of 'spx' must be a text"):
        eb.get_id_mapping({"spx": ("spx index", None)})


def test_get_intraday_bars_configures_and_labels(spies):
    library = spies[2]
    eb.get_intraday_bars(
        {"spx": ("spx index", ""), "spx_bgn": ("spx index", "BGN")},
        ES,
        tz=NEW_YORK,
        downsample_freq="5min",
        **CPI_WEEK,
    )
    config = library.last("set_config")
    assert config["security_id_mapping"]["figi"].tolist() == [SPX, SPX + ".BGN"]
    assert config["futures_roll_factory"].roll_configs == eb.get_roll_config(ES).roll_configs
    assert library.last("get_bars") == {
        "securities": ["spx", "spx_bgn", "es"],  # custom names, then the futures names
        "security_id_type": "custom",
        "start": "2024-03-11",
        "end": "2024-03-16",
        "tz": NEW_YORK,
        "downsample_freq": "5min",
    }


def test_label_columns(spies):
    bars = eb.get_intraday_bars({"spx": ("spx index", "")}, ES, **CPI_WEEK)
    assert list(bars.columns) == [*intraday.COLUMNS, "short_name", "parsekey"]
    labels = bars.groupby(["key", "security"], sort=False)[["short_name", "parsekey"]].agg(set)
    assert labels.to_dict("index") == {
        ("spx", SPX): {"short_name": {NAME["SPX Index"]}, "parsekey": {"SPX Index"}},
        ("es", ESM4): {"short_name": {NAME["ESM4 Index"]}, "parsekey": {"ESM4 Index"}},
    }
    # One look-up per label column, of the distinct FIGIs in order of appearance.
    assert [r.universe for r in spies[1].executed] == [[SPX, ESM4], [SPX, ESM4]]
    assert [r.items for r in spies[1].executed][1]["parsekey"].name == "parsekyable_des"


@pytest.mark.parametrize(
    "security_id_type, securities",
    [("parsekey", ["spx index"]), ("figi", [SPX + ".BGN"])],
)
def test_security_id_type_picks_the_identifier_column(spies, security_id_type, securities):
    bars = eb.get_intraday_bars(
        {"spx": ("spx index", "BGN")}, security_id_type=security_id_type, **CPI_WEEK
    )
    assert spies[2].last("get_bars")["securities"] == securities
    assert (bars["key"] == securities[0]).all() and (bars["short_name"] == NAME["SPX Index"]).all()
    with pytest.raises(KeyError, match="ticker"):
        eb.get_intraday_bars(security_id_type="ticker", **CPI_WEEK)


def test_without_securities_or_futures(spies):
    bars = eb.get_intraday_bars(None, None, **CPI_WEEK)
    assert list(spies[2].last("set_config")) == ["enabled_packages"]
    assert spies[2].last("get_bars")["securities"] == []
    assert bars.empty and list(bars.columns) == [*intraday.COLUMNS, "short_name", "parsekey"]


def test_without_description_the_library_table_comes_back(spies):
    bars = eb.get_intraday_bars(dict_fut=ES, add_description=False, **CPI_WEEK)
    expected = intraday.get_bars(**spies[2].last("get_bars"))
    pd.testing.assert_frame_equal(bars, expected)
    assert len(spies[0].executed) == 1 and spies[1].executed == []  # get_id_mapping only


def test_labels_of_figis_the_service_leaves_out(spies, monkeypatch):
    def names_without(figi, value):
        def mapping(universe, figi_col_name="figi", id_col_name="short_name", id_data_item="x"):
            kept = [f for f in universe if f != figi]
            return pd.DataFrame({"figi": kept, id_col_name: [value] * len(kept)})

        return mapping

    monkeypatch.setattr(eb, "get_figi_to_id_mapping", names_without(ESM4, "n/a"))
    with pytest.raises(KeyError, match=ESM4):
        eb.get_intraday_bars(dict_fut=ES, **CPI_WEEK)
    # A missing label falls back to the FIGI itself.
    monkeypatch.setattr(eb, "get_figi_to_id_mapping", names_without(None, None))
    bars = eb.get_intraday_bars(dict_fut=ES, **CPI_WEEK)
    assert (bars["short_name"] == bars["security"]).all()
    assert (bars["parsekey"] == bars["security"]).all()


# ---------------------------------------------------------------------------
# Event windows
# ---------------------------------------------------------------------------


def calendar(rows, tz=NEW_YORK, index=None):
    """A calendar table: (event name, release time text, actual) per row."""
    times = pd.to_datetime([r[1] for r in rows], format="ISO8601")
    return pd.DataFrame(
        {
            "EVENT_NAME": [r[0] for r in rows],
            "event_datetime": times.tz_localize(tz),
            "ACTUAL": [float(r[2]) for r in rows],
        },
        index=pd.Index(index or ["US"] * len(rows), name="ID"),
    )


def reference_event_metadata(df_calendar, pre=-5, post=10):
    """The event-window table computed step by step with plain pandas."""
    rows = []
    for name in df_calendar["EVENT_NAME"].unique():
        chosen = df_calendar[df_calendar["EVENT_NAME"] == name]
        for release in chosen["event_datetime"].drop_duplicates().tolist():
            at = qk.round_event_datetime(release)
            rows.extend((name, at, at + dt.timedelta(minutes=k), k) for k in range(pre, post + 1))
    return pd.DataFrame(rows, columns=EVENT_COLUMNS)


def reference_filter(df_bars, df_calendar, pre=-5, post=10):
    """The event-bars table computed step by step with plain pandas."""
    windows = reference_event_metadata(df_calendar, pre, post)
    joined = windows.set_index("datetime").join(df_bars.set_index("datetime"), how="left")
    joined = joined.reset_index()
    joined = joined.dropna(subset=["key"])
    order = [c for c in windows.columns if c != "datetime"] + ["datetime"]
    order += [c for c in df_bars.columns if c != "datetime"]
    joined = joined[order].sort_values(SORT_KEYS).reset_index(drop=True)
    keys = ["EVENT_NAME", "event_datetime"]
    cal = df_calendar.reset_index().set_index(keys)
    return joined.set_index(keys).join(cal, how="left").reset_index()


def test_event_metadata_grid():
    cal = calendar(
        [
            ("CPI YoY", "2024-03-12 08:30", 3.2),
            ("Claims", "2024-03-14 08:30", 210),
            ("CPI YoY", "2024-02-13 08:30:40", 3.1),  # rounded down to 08:30
            ("CPI YoY", "2024-03-12 08:30", 3.2),  # the same release again: one grid
        ]
    )
    windows = eb.get_event_metadata(cal)
    assert list(windows.columns) == EVENT_COLUMNS and len(windows) == 3 * 16
    grid = windows.groupby(["EVENT_NAME", "event_datetime"], sort=False)["time_diff"].agg(list)
    assert [(n, str(t)) for n, t in grid.index] == [
        ("CPI YoY", "2024-03-12 08:30:00-04:00"),
        ("CPI YoY", "2024-02-13 08:30:00-05:00"),
        ("Claims", "2024-03-14 08:30:00-04:00"),
    ]
    assert all(diffs == list(range(-5, 11)) for diffs in grid)
    minutes = (windows["datetime"] - windows["event_datetime"]) // dt.timedelta(minutes=1)
    assert (minutes == windows["time_diff"]).all()
    assert windows["time_diff"].dtype == "int64"
    pd.testing.assert_frame_equal(windows, reference_event_metadata(cal))


def test_event_metadata_window_bounds():
    cal = calendar([("CPI YoY", "2024-03-12 08:30:40", 3.2)])
    assert eb.get_event_metadata(cal, 0, 0)["datetime"].tolist() == [
        pd.Timestamp("2024-03-12 08:30", tz=NEW_YORK)
    ]
    empty = eb.get_event_metadata(cal, pre_event_window=3, post_event_window=2)
    assert empty.empty and list(empty.columns) == EVENT_COLUMNS
    assert eb.get_event_metadata(cal, -1, 2)["time_diff"].tolist() == [-1, 0, 1, 2]
    assert eb.get_event_metadata(cal, np.int64(-2), True)["time_diff"].tolist() == [-2, -1, 0, 1]
    with pytest.raises(TypeError, match=r"'float' object cannot be interpreted as an integer"):
        eb.get_event_metadata(cal, -5.0)


def test_releases_rounding_to_the_same_minute_are_not_merged():
    cal = calendar(
        [("CPI YoY", "2024-03-12 08:30:10", 3.2), ("CPI YoY", "2024-03-12 08:30:50", 3.2)]
    )
    windows = eb.get_event_metadata(cal, 0, 1)
    assert windows["datetime"].dt.strftime("%H:%M").tolist() == ["08:30", "08:31"] * 2


@pytest.mark.parametrize("missing", ["EVENT_NAME", "event_datetime"])
def test_event_metadata_needs_the_calendar_columns(missing):
    cal = calendar([("CPI YoY", "2024-03-12 08:30", 3.2)]).drop(columns=missing)
    with pytest.raises(KeyError, match=missing):
        eb.get_event_metadata(cal)
    with pytest.raises(KeyError, match=missing):
        eb.filter_bars_around_events(pd.DataFrame(columns=["datetime", "key"]), cal)


@pytest.fixture(scope="module")
def quarter_bars(offline_data):
    """Bars of the index and of the continuous future over the generated quarter."""
    intraday.set_config(
        {
            "security_id_mapping": id_table([("spx", "spx index", SPX)]),
            "futures_roll_factory": eb.get_roll_config(ES),
        }
    )
    bars = intraday.get_bars(
        securities=["spx", "es"],
        security_id_type="custom",
        start="2024-01-01",
        end="2024-04-01",
        tz=None,
        downsample_freq=None,
    )
    intraday.reset()
    return bars


@pytest.mark.parametrize(
    "event_timezone, tickers, bar_tz, windows",
    [
        (NEW_YORK, ["CPI YOY Index", "NFP TCH Index"], NEW_YORK, (-5, 10)),
        ("Europe/London", None, None, (-5, 10)),
        ("Asia/Tokyo", ["INJCJC Index", "FDTR Index"], "Europe/London", (-2, 30)),
        ("UTC", ["CPI YOY Index"], None, (0, 0)),
    ],
)
def test_filter_matches_the_plain_pandas_steps(
    quarter_bars, event_timezone, tickers, bar_tz, windows
):
    cal = qk.get_eco_calendar_data(
        qk.bq,
        ["US", "GB"],
        "2024-01-01",
        "2024-03-31",
        tickers=tickers,
        event_timezone=event_timezone,
    )
    bars = quarter_bars.assign(datetime=quarter_bars["datetime"].dt.tz_convert(bar_tz or "UTC"))
    result = eb.filter_bars_around_events(bars, cal, *windows)
    pd.testing.assert_frame_equal(result, reference_filter(bars, cal, *windows))
    # Every US release of the bar quarter finds its bars: one per minute and key.
    per_release = result.groupby(["EVENT_NAME", "event_datetime", "key"]).size()
    us = cal[cal.index == "US"]
    released = us[us["event_datetime"] < pd.Timestamp("2024-03-30", tz="UTC")]
    assert len(per_release) == 2 * len(released)
    assert (per_release == windows[1] - windows[0] + 1).all()


def test_filter_on_generated_tables():
    rng = np.random.default_rng(7)
    minutes = pd.date_range("2024-03-12 08:00", periods=120, freq="min", tz=NEW_YORK)
    for _ in range(5):
        bars = pd.concat(
            pd.DataFrame(
                {
                    "datetime": minutes[rng.random(len(minutes)) < 0.7],
                    "security": figi,
                    "key": key,
                }
            ).assign(close=lambda f: rng.normal(100, 1, len(f)), volume=lambda f: len(f))
            for key, figi in (("b", ESM4), ("a", SPX))
        )
        times = minutes[rng.integers(5, 110, 6)]
        cal = pd.DataFrame(
            {
                "EVENT_NAME": rng.choice(["CPI", "NFP", "Claims"], len(times)),
                "event_datetime": times,
                "ACTUAL": rng.normal(size=len(times)),
            },
            index=pd.Index(rng.choice(["US", "GB"], len(times)), name="ID"),
        )
        cal = pd.concat([cal, cal.iloc[:1]])  # a calendar row twice: its bars twice
        result = eb.filter_bars_around_events(bars, cal, -3, 4)
        pd.testing.assert_frame_equal(result, reference_filter(bars, cal, -3, 4))


def test_filter_column_order_and_joins():
    cal = calendar(
        [("CPI YoY", "2024-03-12 08:30", 3.2), ("CPI YoY", "2024-03-12 08:30", 3.3)],
        index=["US", "XX"],
    )
    minutes = pd.date_range("2024-03-12 08:28", periods=4, freq="min", tz=NEW_YORK)
    bars = pd.DataFrame(
        {
            "security": [SPX] * 4 + [ESM4] * 2,
            "close": np.arange(6.0),
            "datetime": list(minutes) + list(minutes[2:]),
            "key": ["spx"] * 4 + ["es"] * 2,
        }
    )
    result = eb.filter_bars_around_events(bars, cal, -1, 1)
    assert list(result.columns) == [
        "EVENT_NAME",
        "event_datetime",
        "time_diff",
        "datetime",
        "security",
        "close",
        "key",
        "ID",
        "ACTUAL",
    ]
    # Sorted by event, release, key, time; each bar once per matching calendar row.
    assert list(zip(result["key"], result["time_diff"], result["ID"], strict=True)) == [
        ("es", 0, "US"),
        ("es", 0, "XX"),
        ("es", 1, "US"),
        ("es", 1, "XX"),
        ("spx", -1, "US"),
        ("spx", -1, "XX"),
        ("spx", 0, "US"),
        ("spx", 0, "XX"),
        ("spx", 1, "US"),
        ("spx", 1, "XX"),
    ]
    assert result.index.equals(pd.RangeIndex(10))


def test_filter_of_a_release_off_the_minute():
    # A calendar whose release time carries seconds: windowed around 08:30:00,
    # and its bars still get the calendar's columns.
    cal = calendar([("CPI YoY", "2024-03-12 08:30:40", 3.2)])
    minutes = pd.date_range("2024-03-12 08:29", periods=3, freq="min", tz=NEW_YORK)
    bars = pd.DataFrame({"datetime": minutes, "key": "spx", "close": [1.0, 2.0, 3.0]})
    result = eb.filter_bars_around_events(bars, cal, -1, 1)
    assert result["datetime"].tolist() == minutes.tolist()
    assert (result["event_datetime"] == pd.Timestamp("2024-03-12 08:30", tz=NEW_YORK)).all()
    assert result["ID"].tolist() == ["US"] * 3 and result["ACTUAL"].tolist() == [3.2] * 3
    assert cal["event_datetime"].dt.second.tolist() == [40]  # the caller's table is untouched


@pytest.mark.parametrize("windows", [(3, 2), (-5, 10)])
def test_filter_without_bars_in_any_window(windows):
    cal = calendar([("CPI YoY", "2024-03-12 08:30", 3.2)])
    far = pd.date_range("2024-03-13 08:30", periods=3, freq="min", tz=NEW_YORK)
    bars = pd.DataFrame({"datetime": far, "security": SPX, "key": "spx", "close": 1.0})
    result = eb.filter_bars_around_events(bars, cal, *windows)
    assert result.empty
    assert list(result.columns) == [
        "EVENT_NAME",
        "event_datetime",
        "time_diff",
        "datetime",
        "security",
        "key",
        "close",
        "ID",
        "ACTUAL",
    ]


def test_filter_errors():
    cal = calendar([("CPI YoY", "2024-03-12 08:30", 3.2)])
    minutes = pd.date_range("2024-03-12 08:29", periods=3, freq="min", tz=NEW_YORK)
    with pytest.raises(KeyError, match="key"):
        eb.filter_bars_around_events(pd.DataFrame({"datetime": minutes}), cal)
    with pytest.raises(KeyError, match="datetime"):
        eb.filter_bars_around_events(pd.DataFrame({"key": ["a"]}), cal)
    overlapping = pd.DataFrame({"datetime": minutes, "key": "spx", "ACTUAL": 1.0})
    with pytest.raises(ValueError, match="overlap"):
        eb.filter_bars_around_events(overlapping, cal)
