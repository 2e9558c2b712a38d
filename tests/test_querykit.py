"""kelvane_data.from_bqia.querykit through the offline query service (offline/bql).

offline/ is on sys.path from tests/conftest.py on, so the module's `bq` is the
offline service; the `offline_data` fixture names its reference data."""

import datetime as dt
import os
import sys
import textwrap

import bql
import pandas as pd
import pytest
import pytz
from make_reference_data import SECURITIES, figi_of

from kelvane_data.from_bqia import querykit as qk

FIGI = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}
CALENDAR_HEADER = (
    "ID,TICKER,EVENT_NAME,RELEASE_DATE_TIME,TIMEZONE,ACTUAL,SURVEY,SURPRISE,SUBTYPE,RELEVANCY\n"
)


class SpyService:
    """The offline service, recording what is executed."""

    def __init__(self, service=None):
        self.service = service or bql.Service()
        self.data, self.func, self.univ = self.service.data, self.service.func, self.service.univ
        self.executed, self.batches = [], []

    def execute(self, request):
        self.executed.append(request)
        return self.service.execute(request)

    def execute_many(self, requests, on_request_error=None):
        requests = list(requests)
        self.batches.append((requests, on_request_error))
        return self.service.execute_many(requests, on_request_error=on_request_error)


@pytest.fixture
def spy(offline_data, monkeypatch):
    """A recording service, also installed as the module's own `bq`."""
    service = SpyService()
    monkeypatch.setattr(qk, "bq", service)
    return service


@pytest.fixture
def calendar_folder(offline_data, tmp_path, monkeypatch):
    """Writes a calendar table of the given rows next to the generated securities
    and prices, and points the service at it."""

    def write(rows):
        for name in ("securities.csv", "prices.csv"):
            os.symlink(os.path.join(offline_data, name), tmp_path / name)
        (tmp_path / "calendar.csv").write_text(CALENDAR_HEADER + "".join(r + "\n" for r in rows))
        monkeypatch.setenv(bql.DATA_ENV, str(tmp_path))

    return write


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------


def test_module_globals(offline_data):
    import re
    import typing
    import warnings

    assert (qk.os, qk.warnings, qk.pd, qk.dt, qk.pytz, qk.re) == (os, warnings, pd, dt, pytz, re)
    assert qk.Union is typing.Union
    assert qk.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")
    assert qk.bql is bql and isinstance(qk.bq, bql.Service)


def _without_offline_path():
    offline = os.path.dirname(bql.__path__[0])
    return os.pathsep.join(p for p in sys.path if p and os.path.abspath(p) != offline)


LOAD_WITHOUT_SERVICE = """
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from kelvane_data.from_bqia import querykit as qk
    print("warnings:", [str(w.message) for w in caught])
    print("bound:", hasattr(qk, "bql"), hasattr(qk, "bq"), qk.SHOW_WARNINGS)
    import datetime as dt
    from types import SimpleNamespace as NS
    fake_bq = NS(data=NS(px_last=lambda **kw: None), func=NS(range=lambda a, b: None))
    print("helpers:", qk.convert_tz("GMT+05:30").utcoffset(None),
          qk.round_event_datetime(dt.datetime(2024, 1, 1, 8, 30, 45)), qk._invert_sign("+"),
          qk._on_request_error(1, 2))
    for call in (lambda: qk.get_id_to_figi_mapping("IBM US Equity"),
                 lambda: qk.get_figi_to_id_mapping("BBG000000001"),
                 lambda: qk._split_date_range(fake_bq, "2024-01-01", "2024-02-01")):
        try:
            call()
        except Exception as exc:
            print(type(exc).__name__ + ":", exc)
"""


@pytest.mark.parametrize(
    "show, warned",
    [(None, False), ("0", False), ("true", False), ("1", True)],
)
def test_loads_without_bql(run_py, show, warned):
    preamble = "import os\n" + (
        'os.environ.pop("SHOW_WARNINGS", None)\n'
        if show is None
        else f"os.environ['SHOW_WARNINGS'] = {show!r}\n"
    )
    code = preamble + textwrap.dedent(LOAD_WITHOUT_SERVICE)
    result = run_py(code, env={"PYTHONPATH": _without_offline_path()})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    expected = ["[bqia] 'bql' is not installed."] if warned else []
    assert lines[0] == f"warnings: {expected}"
    assert lines[1] == f"bound: False False {warned}"
    assert lines[2] == "helpers: 5:30:00 2024-01-01 08:30:00 - None"
    assert lines[3:] == ["NameError: name 'bql' is not defined"] * 3


def test_loads_when_the_service_fails_to_start(run_py, tmp_path):
    # A `bql` that imports but whose Service() refuses: `bql` is bound, `bq` is not.
    (tmp_path / "bql.py").write_text(
        "class Request:\n    pass\n\n\ndef Service():\n    raise ConnectionError('no terminal')\n"
    )
    path = os.pathsep.join([str(tmp_path), _without_offline_path()])
    result = run_py(LOAD_WITHOUT_SERVICE, env={"SHOW_WARNINGS": "1", "PYTHONPATH": path})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "warnings: [\"[bqia] 'bql' is not installed.\"]"
    assert lines[1] == "bound: True False True"
    assert lines[3:5] == ["NameError: name 'bq' is not defined"] * 2


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sign, inverted",
    [("+", "-"), ("-", "+"), ("", None), ("x", None), ("+-", None), (None, None), (1, None)],
)
def test_invert_sign(sign, inverted):
    assert qk._invert_sign(sign) == inverted
    assert qk._invert_sign(sign=sign) == inverted


def test_on_request_error():
    assert qk._on_request_error() is None
    assert qk._on_request_error(object(), ValueError("x"), 3) is None
    with pytest.raises(
        TypeError, match=r"^_on_request_error\(\) got an unexpected keyword argument 'error'$"
    ):
        qk._on_request_error(1, error=2)


@pytest.mark.parametrize(
    "text, zone",
    [
        ("GMT-05:00", "Etc/GMT+5"),
        ("+09:00", "Etc/GMT-9"),
        ("UTC+8", "Etc/GMT-8"),
        ("GMT+00:00", "Etc/GMT-0"),
        ("GMT-10:00", "Etc/GMT+10"),
        ("GMT+14:00", "Etc/GMT-14"),
        ("GMT+ 5:", "Etc/GMT-5"),
    ],
)
def test_convert_tz_whole_hours(text, zone):
    assert qk.convert_tz(text) is pytz.timezone(zone)
    assert qk.convert_tz(custom_timezone=text) is pytz.timezone(zone)


@pytest.mark.parametrize(
    "text, minutes",
    [
        ("GMT+05:30", 330),
        ("-03:30", -210),
        ("GMT+05:45", 345),
        ("UTC-09:30", -570),
        ("GMT-00:30", -30),
    ],
)
def test_convert_tz_keeps_minutes(text, minutes):
    zone = qk.convert_tz(text)
    assert zone is pytz.FixedOffset(minutes)
    assert zone.utcoffset(None) == dt.timedelta(minutes=minutes)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("GMT", IndexError, "list index out of range"),
        ("GMT+xx:00", ValueError, "invalid literal for int"),
        ("GMT+", ValueError, "invalid literal for int"),
        ("GMT+05:75", ValueError, "must be 0 to 59"),
        ("GMT+05:3x", ValueError, "invalid literal for int"),
        ("GMT+15:00", pytz.UnknownTimeZoneError, "Etc/GMT-15"),
        (5.5, TypeError, "expected string"),
    ],
)
def test_convert_tz_errors(text, error, message):
    with pytest.raises(error, match=message):
        qk.convert_tz(text)


LONDON = pytz.timezone("Europe/London")
D = dt.datetime
T = pd.Timestamp


@pytest.mark.parametrize(
    "value, down, expected",
    [
        (D(2024, 3, 1, 8, 30, 45), True, D(2024, 3, 1, 8, 30)),
        (D(2024, 3, 1, 8, 30, 45), False, D(2024, 3, 1, 8, 31)),
        (D(2024, 3, 1, 23, 59, 59), False, D(2024, 3, 2, 0, 0)),
        (D(2024, 12, 31, 23, 59, 0, 1), False, D(2025, 1, 1, 0, 0)),
        # Sub-second parts count: nothing is left that misses a minute bar.
        (D(2024, 3, 1, 10, 30, 15, 250000), True, D(2024, 3, 1, 10, 30)),
        (D(2024, 3, 1, 10, 30, 0, 500000), True, D(2024, 3, 1, 10, 30)),
        (D(2024, 3, 1, 10, 30, 0, 500000), False, D(2024, 3, 1, 10, 31)),
        (LONDON.localize(D(2024, 3, 1, 13, 30, 40)), True, LONDON.localize(D(2024, 3, 1, 13, 30))),
        (T("2024-03-01 10:30:15.25"), True, T("2024-03-01 10:30")),
        (T("2024-03-01 10:30:00.000000001"), True, T("2024-03-01 10:30")),
        (T("2024-03-01 10:30:00.000000001"), False, T("2024-03-01 10:31")),
        (T("2024-03-01 23:59:59.999999999"), False, T("2024-03-02 00:00")),
        (
            T("2024-03-01 23:59:30", tz="Europe/London"),
            False,
            T("2024-03-02 00:00", tz="Europe/London"),
        ),
        (
            T("2024-03-01 08:30:40", tz="Asia/Kolkata"),
            True,
            T("2024-03-01 08:30", tz="Asia/Kolkata"),
        ),
    ],
)
def test_round_event_datetime(value, down, expected):
    result = qk.round_event_datetime(value, round_down=down)
    assert result == expected and type(result) is type(expected)
    assert result.tzinfo == expected.tzinfo
    if isinstance(result, pd.Timestamp):
        assert (result.second, result.microsecond, result.nanosecond) == (0, 0, 0)


@pytest.mark.parametrize("value", [D(2024, 3, 1, 8, 30), T("2024-03-01 08:30", tz="UTC"), pd.NaT])
@pytest.mark.parametrize("down", [True, False])
def test_round_event_datetime_keeps_whole_minutes(value, down):
    assert qk.round_event_datetime(value, down) is value


def test_round_event_datetime_refusals():
    with pytest.raises(TypeError, match="round_event_datetime"):
        qk.round_event_datetime()
    with pytest.raises(AttributeError, match="second"):
        qk.round_event_datetime(dt.date(2024, 3, 1))


# ---------------------------------------------------------------------------
# Date ranges
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, years",
    [
        ("2023-03-15", "2023-04-15", [2023]),
        ("2022-11-01", "2024-02-01", [2022, 2023, 2024]),
        # 31 Dec 2022 and 1 Jan 2023 carry no price: the years are the priced dates'.
        ("2022-12-31", "2023-01-03", [2023]),
    ],
)
def test_split_date_range(spy, start, end, years):
    assert qk._split_date_range(spy, start, end) == years
    (request,) = spy.executed
    assert request.universe == ["JPY Curncy"]
    (item,) = request.items.values()
    assert item.name == "px_last" and item.params == {"dates": bql.DateRange(start, end)}


def test_split_date_range_without_priced_dates(spy):
    with pytest.raises(IndexError):
        qk._split_date_range(bq=spy, start="2022-12-31", end="2023-01-01")


# ---------------------------------------------------------------------------
# Economic calendar
# ---------------------------------------------------------------------------


def test_calendar_requests_whole_years_in_one_batch(spy, capsys):
    frame = qk.get_eco_calendar_data(spy, ["US", "GB"], "2022-11-01", "2024-02-01", verbose=True)
    assert capsys.readouterr().out == (
        "Splitting the date range ...\n"
        "getting data for year 2022\ngetting data for year 2023\ngetting data for year 2024\n"
    )
    ((requests, callback),) = spy.batches
    assert callback is qk._on_request_error
    assert [r.items["Calendar"].params for r in requests] == [
        {
            "dates": bql.DateRange(f"{year}-01-01", f"{year}-12-31"),
            "subtype": "all",
            "relevancy": "medium",
            "view": "extended",
        }
        for year in (2022, 2023, 2024)
    ]
    assert all(r.universe == ["US", "GB"] for r in requests)
    assert all(r.preferences == {"addcols": ["surprise", "subtype"]} for r in requests)
    assert all(r.items["Calendar"].condition is None for r in requests)
    # Responses stacked in year order, each in the service's order; no actual, no row.
    years = frame["RELEASE_DATE_TIME"].dt.year
    assert years.is_monotonic_increasing and set(years) == {2022, 2023, 2024}
    assert frame["ACTUAL"].notna().all()
    assert frame.index.name == "ID"
    assert "event_datetime" not in frame.columns
    direct = []
    for year in (2022, 2023, 2024):
        item = spy.data.calendar(
            dates=spy.func.range(f"{year}-01-01", f"{year}-12-31"),
            subtype="all",
            relevancy="medium",
            view="extended",
        )
        request = bql.Request(
            ["US", "GB"], {"Calendar": item}, preferences={"addcols": ["surprise", "subtype"]}
        )
        direct.append(spy.service.execute(request)[0].df())
    expected = pd.concat(direct).dropna(subset=["ACTUAL"])
    pd.testing.assert_frame_equal(frame, expected)
    assert len(expected) < sum(len(d) for d in direct)  # unreleased events were dropped


def test_calendar_range_inside_a_year_requests_the_whole_year(spy):
    frame = qk.get_eco_calendar_data(spy, ["US"], "2023-03-15", "2023-04-15")
    (((request,), _),) = spy.batches
    assert request.items["Calendar"].params["dates"] == bql.DateRange("2023-01-01", "2023-12-31")
    assert frame["RELEASE_DATE_TIME"].min() < pd.Timestamp("2023-02-01")
    assert frame["RELEASE_DATE_TIME"].max() > pd.Timestamp("2023-11-01")


@pytest.mark.parametrize("tickers", [[], ["NFP TCH Index"], ["NFP TCH Index", "INJCJC Index"]])
def test_calendar_tickers(spy, tickers):
    frame = qk.get_eco_calendar_data(
        spy,
        ["US"],
        "2023-01-01",
        "2023-06-30",
        tickers=tickers,
        subtype="economic_release",
        relevancy="all",
        view="extended",
    )
    (((request,), _),) = spy.batches
    item = request.items["Calendar"]
    assert item.condition.field == "ticker" and item.condition.values == tickers
    assert item.params["subtype"] == "economic_release" and item.params["relevancy"] == "all"
    assert sorted(frame["Calendar"].unique()) == sorted(tickers)


def test_calendar_failed_year_is_skipped(offline_data):
    class FailingYear(bql.Service):
        def execute(self, request):
            item = request.items.get("Calendar")  # the date-range probe itself works
            if item is not None and item.params["dates"].start.startswith("2023"):
                raise ConnectionError("timeout")
            return super().execute(request)

    frame = qk.get_eco_calendar_data(FailingYear(), ["US"], "2022-11-01", "2024-02-01")
    assert set(frame["RELEASE_DATE_TIME"].dt.year) == {2022, 2024}

    class AllFail(bql.Service):
        def execute(self, request):
            if "Calendar" in request.items:
                raise ConnectionError("timeout")
            return super().execute(request)

    with pytest.raises(ValueError, match="No objects to concatenate"):
        qk.get_eco_calendar_data(AllFail(), ["US"], "2023-01-01", "2023-02-01")


def test_calendar_without_priced_dates(spy):
    with pytest.raises(IndexError):
        qk.get_eco_calendar_data(spy, ["US"], "2022-12-31", "2023-01-01")


def test_calendar_event_timezone_needs_timezone_column(spy):
    frame = qk.get_eco_calendar_data(spy, ["US"], "2023-01-01", "2023-02-01", view="standard")
    assert "TIMEZONE" not in frame.columns  # no check without event_timezone
    with pytest.raises(Exception) as caught:
        qk.get_eco_calendar_data(
            spy, ["US"], "2023-01-01", "2023-02-01", view="standard", event_timezone="Europe/London"
        )
    assert type(caught.value) is Exception
    assert (
        str(caught.value)
        == "'TIMEZONE' column not found. Please set 'view' parameter to 'extended'."
    )


def test_calendar_in_london_time(spy, calendar_folder):
    calendar_folder(
        [
            "US,NFP TCH Index,Payrolls,2024-01-05 08:30:00,GMT-05:00,1,1,0,economic_release,high",
            "US,CPI YOY Index,CPI,2024-01-11 08:30:40,GMT-05:00,2,2,0,economic_release,high",
            "US,NFP TCH Index,Payrolls,2024-07-05 08:30:00,GMT-04:00,3,3,0,economic_release,high",
            "US,CPI YOY Index,CPI,2024-12-11 08:30:00,GMT-05:00,,2,,economic_release,high",
        ]
    )
    frame = qk.get_eco_calendar_data(
        spy, ["US"], "2024-01-01", "2024-12-31", event_timezone="Europe/London"
    )
    assert frame.columns[-4:].tolist() == [
        "event_datetime",
        "event_date",
        "event_time",
        "event_timezone",
    ]
    assert frame["event_datetime"].tolist() == [
        T("2024-01-05 13:30", tz="Europe/London"),
        T("2024-01-11 13:30", tz="Europe/London"),  # 08:30:40 falls to its minute
        T("2024-07-05 13:30", tz="Europe/London"),  # summer: GMT-04:00 to BST
    ]
    assert str(frame["event_datetime"].dt.tz) == "Europe/London"
    assert frame["event_date"].tolist() == [
        dt.date(2024, 1, 5),
        dt.date(2024, 1, 11),
        dt.date(2024, 7, 5),
    ]
    assert frame["event_time"].tolist() == [dt.time(13, 30)] * 3
    assert all(str(z) == "Europe/London" for z in frame["event_timezone"])


def test_calendar_converts_each_row_with_its_own_zone(spy, calendar_folder):
    calendar_folder(
        [
            "US,NFP TCH Index,Payrolls,2024-01-05 08:30:00,GMT-05:00,1,1,0,economic_release,high",
            "IN,INFUTOT Index,CPI,2024-01-12 17:30:00,GMT+05:30,1,1,0,economic_release,high",
            "US,NFP TCH Index,Payrolls,2024-07-05 08:30:00,GMT-04:00,1,1,0,economic_release,high",
            "JP,JNCPIYOY Index,CPI,2024-01-19 08:30:00,GMT+09:00,1,1,0,economic_release,high",
        ]
    )
    frame = qk.get_eco_calendar_data(
        spy, ["US", "IN", "JP"], "2024-01-01", "2024-12-31", event_timezone="UTC"
    )
    assert frame["EVENT_NAME"].tolist() == ["Payrolls", "Payrolls", "CPI", "CPI"]
    assert frame["event_datetime"].dt.strftime("%Y-%m-%d %H:%M").tolist() == [
        "2024-01-05 13:30",
        "2024-07-05 12:30",
        "2024-01-12 12:00",
        "2024-01-18 23:30",
    ]
    assert frame.index.tolist() == ["US", "US", "IN", "JP"]


def test_calendar_release_times_that_carry_a_zone(offline_data):
    # A service that reports release times already in UTC: they are converted, not localised.
    class AwareTimes(bql.Service):
        def execute(self, request):
            response = super().execute(request)
            if "Calendar" not in request.items:
                return response
            frame = response[0].df()
            frame["RELEASE_DATE_TIME"] = frame["RELEASE_DATE_TIME"].dt.tz_localize("UTC")
            return bql.Response([bql.Result("Calendar", frame)])

    frame = qk.get_eco_calendar_data(
        AwareTimes(),
        ["US"],
        "2024-01-01",
        "2024-01-31",
        tickers=["NFP TCH Index"],
        event_timezone="Asia/Tokyo",
    )
    assert frame["event_datetime"].iloc[0] == T("2024-01-05 17:30", tz="Asia/Tokyo")
    assert (frame["event_datetime"].dt.strftime("%H:%M %Z") == "17:30 JST").all()


def test_calendar_with_no_rows_left(spy):
    frame = qk.get_eco_calendar_data(
        spy, ["XX"], "2023-01-01", "2023-02-01", event_timezone="Europe/London"
    )
    assert frame.empty
    assert frame.columns[-4:].tolist() == [
        "event_datetime",
        "event_date",
        "event_time",
        "event_timezone",
    ]


def test_calendar_unknown_target_zone(spy):
    with pytest.raises(pytz.UnknownTimeZoneError):
        qk.get_eco_calendar_data(
            spy, ["US"], "2023-01-01", "2023-02-01", event_timezone="Mars/Base"
        )


# ---------------------------------------------------------------------------
# Identifier mapping
# ---------------------------------------------------------------------------


def test_id_to_figi_yellow_key_rule(spy):
    universe = [
        "EUR Curncy",
        "XYZ 1.5 01/01/30 Corp",
        "IBM US Equity",
        "GBP CURNCY",
        "Curncy",
        "NOPE US Equity",
    ]
    frame = qk.get_id_to_figi_mapping(universe)
    assert frame.columns.tolist() == ["parsekey", "figi"]
    assert frame["parsekey"].tolist() == universe
    assert frame["figi"].tolist()[:5] == [
        FIGI["EUR Curncy"] + ".BGN",
        FIGI["XYZ 1.5 01/01/30 Corp"] + ".BGN",
        FIGI["IBM US Equity"],
        FIGI["GBP Curncy"] + ".BGN",
        "nan.BGN",  # an unknown single word Curncy: the missing FIGI's text form
    ]
    assert pd.isna(frame["figi"].iloc[5])  # no ".BGN" due: a missing FIGI stays missing
    (request,) = spy.executed
    assert request.universe == universe
    assert [(k, v.name) for k, v in request.items.items()] == [("figi", "ID_BB_GLOBAL")]


def test_id_to_figi_with_explicit_pricing_source_list(spy):
    frame = qk.get_id_to_figi_mapping(
        ["EUR Curncy", "IBM US Equity"],
        figi_col_name="FIGI",
        id_col_name="ticker",
        tickers_to_add_pcs={"IBM US Equity"},
    )
    assert frame.columns.tolist() == ["ticker", "FIGI"]
    assert frame["FIGI"].tolist() == [FIGI["EUR Curncy"], FIGI["IBM US Equity"] + ".BGN"]


def test_id_to_figi_single_identifier(spy):
    frame = qk.get_id_to_figi_mapping("JPY Curncy", "f", "i", [])
    assert frame.values.tolist() == [["JPY Curncy", FIGI["JPY Curncy"]]]


@pytest.mark.parametrize(
    "kwargs, columns, values",
    [
        ({}, ["figi", "short_name"], ["International Business Machines Corp", "S&P 500 INDEX"]),
        (
            {"id_col_name": "parsekey", "id_data_item": "parsekyable_des"},
            ["figi", "parsekey"],
            ["IBM US Equity", "SPX Index"],
        ),
    ],
)
def test_figi_to_id(spy, kwargs, columns, values):
    figis = [FIGI["IBM US Equity"], FIGI["SPX Index"]]
    frame = qk.get_figi_to_id_mapping(figis, **kwargs)
    assert frame.columns.tolist() == columns
    assert frame[columns[0]].tolist() == figis and frame[columns[1]].tolist() == values


def test_figi_to_id_unknown_item_fails_before_any_request(spy):
    with pytest.raises(AttributeError, match="no_such_item"):
        qk.get_figi_to_id_mapping([FIGI["IBM US Equity"]], id_data_item="no_such_item")
    assert spy.executed == []
