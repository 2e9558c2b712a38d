"""kelvane_data.from_s3.snapvault against the local S3 endpoint and the offline query service.

Vendor-shaped snapshots are uploaded to the endpoint with the test's own boto3
client (offline/vendor_snapshots.py); the module reads them through objstore
(boto3) and pandas/pyarrow ("s3://" through s3fs).  The query service is the
offline substitute answering from the session's generated reference data.
"""

import ast
import datetime as dt
import os
import pickle
import typing

import bql
import pandas as pd
import pytest
from make_reference_data import SECURITIES, figi_of
from vendor_snapshots import (
    COMPETITORS,
    ECOEST_BUCKET,
    ECOEST_KEY,
    SPLC_BUCKET,
    SUPPLY_CHAIN,
    put_economist_estimates,
    put_supply_chain_snapshot,
    supply_chain_key,
)

from kelvane_data.from_s3 import objstore
from kelvane_data.from_s3 import snapvault as sv

FIGI = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}
IBM, AAPL, MSFT, NVDA, TSM = (
    FIGI[t]
    for t in (
        "IBM US Equity",
        "AAPL US Equity",
        "MSFT US Equity",
        "NVDA US Equity",
        "TSM US Equity",
    )
)
SPX = FIGI["SPX Index"]  # known to the service, but without an exchange code
UNKNOWN = "BBG999999999"  # unknown to the service


def type_error(arg, expected, got):
    return f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


class CountingService:
    """The offline service, recording the query texts it is sent."""

    def __init__(self):
        self.service = bql.Service()
        self.queries = []

    def execute(self, query):
        self.queries.append(query)
        return self.service.execute(query)


@pytest.fixture
def service(offline_data):
    return CountingService()


# ---------------------------------------------------------------------------
# Vendor-shaped supply-chain data
# ---------------------------------------------------------------------------

# One row per relationship; REL_ID names it in the assertions, REVENUE_PCT
# stands for the vendor's further columns.  Dates are YYYY-MM-DD, "" missing.
SUPPLY_ROWS = [
    # REL_ID, company, related, kind, start, end
    ("a", AAPL, TSM, "SUPPLIER", "2020-01-01", ""),  # in force throughout
    ("b", AAPL, NVDA, "SUPPLIER", "2020-01-01", "2021-06-30"),  # ended long before 2023
    ("c", AAPL, MSFT, "CUSTOMER", "2023-03-01", "2023-05-31"),  # inside 2023
    ("d", AAPL, UNKNOWN, "SUPPLIER", "2023-06-01", "2024-06-30"),  # began in 2023, ends later
    ("e", AAPL, TSM, "CUSTOMER", "2024-02-01", ""),  # began after 2023
    ("f", AAPL, SPX, "SUPPLIER", "", "2023-02-01"),  # start unknown, ended in 2023
    ("g", IBM, TSM, "SUPPLIER", "2022-01-01", "2023-01-01"),  # ended on the first day
    ("h", IBM, AAPL, "CUSTOMER", "2023-12-31", ""),  # began on the last day
    ("i", MSFT, NVDA, "SUPPLIER", "2019-05-05", "2022-12-31"),  # ended the day before
]
SUPPLY_COLUMNS = [
    "ID_BB_GLOBAL",
    "RELATED_FIGI",
    "RELATIONSHIP",
    "RELTNSHP_START_DT",
    "RELTNSHP_END_DT",
    "REL_ID",
    "REVENUE_PCT",
]


def supply_frame(rows=SUPPLY_ROWS, tag=""):
    return pd.DataFrame(
        [
            (company, related, kind, start, end, rel + tag, 1.5 * i)
            for i, (rel, company, related, kind, start, end) in enumerate(rows)
        ],
        columns=SUPPLY_COLUMNS,
    )


def competitor_frame(tag=""):
    frame = supply_frame(tag=tag).drop(columns=["RELATIONSHIP", "REVENUE_PCT"])
    return frame


SUPPLY_DATES = ["20240105", "20240119", "20240112"]
COMPETITOR_DATES = ["20240112", "20240126"]


@pytest.fixture
def splc_data(s3):
    """Snapshots of both supply-chain datasets; each snapshot's REL_IDs carry its
    date, so the tests can tell which one was loaded.  The 20240112 folder of the
    supply-chain dataset holds a second object (its date is listed twice)."""
    for date in SUPPLY_DATES:
        put_supply_chain_snapshot(s3.client, SUPPLY_CHAIN, date, supply_frame(tag=date))
    for date in COMPETITOR_DATES:
        put_supply_chain_snapshot(s3.client, COMPETITORS, date, competitor_frame(tag=date))
    readme = f"alt_data/supply_chain/dl/datasets/{SUPPLY_CHAIN}/snapshots/20240112/README.txt"
    s3.client.put_object(Bucket=SPLC_BUCKET, Key=readme, Body=b"vendor notes")
    return s3


def rel_ids(frame):
    return [r[0] for r in frame["REL_ID"]]


# ---------------------------------------------------------------------------
# Vendor-shaped economist estimates
# ---------------------------------------------------------------------------

NFP, CPI, GDP = "NFP TCH Index", "CPI YOY Index", "GDP CQOQ Index"


def estimates_frame(snapshots=("20240105", "20240112", "20240119"), survey_dtype="datetime"):
    """Per snapshot: five surveys of three events in early January."""
    surveys = [
        (NFP, "2024-01-02 09:30"),
        (CPI, "2024-01-03 00:00"),
        (NFP, "2024-01-03 14:00"),
        (GDP, "2024-01-04 08:00"),
        (CPI, None),
    ]
    rows = []
    for snapshot in snapshots:
        for n, (ticker, surveyed) in enumerate(surveys):
            rows.append((pd.Timestamp(snapshot), ticker, f"{snapshot}-{n}", surveyed, 2.0 + n))
    frame = pd.DataFrame(
        rows,
        columns=["dlSnapshotDate", "column0", "estimateId", "economistSurveyTimestamp", "estimate"],
    )
    frame["economistSurveyTimestamp"] = pd.to_datetime(frame["economistSurveyTimestamp"])
    if survey_dtype == "date":
        frame["economistSurveyTimestamp"] = frame["economistSurveyTimestamp"].dt.date
    return frame


@pytest.fixture
def ecoest_data(s3):
    """Three snapshots, five rows each, in row groups of four rows (four groups;
    the middle snapshot spans two of them)."""
    put_economist_estimates(s3.client, estimates_frame(), row_group_size=4)
    return s3


# ---------------------------------------------------------------------------
# Load time
# ---------------------------------------------------------------------------


def test_module_binds_its_names():
    import abc
    import bisect
    import warnings

    import boto3
    import pyarrow
    import pyarrow.parquet
    import tqdm

    expected = {
        "os": os,
        "warnings": warnings,
        "pd": pd,
        "pa": pyarrow,
        "pq": pyarrow.parquet,
        "tqdm": tqdm.tqdm,
        "bisect": bisect,
        "datetime": dt.datetime,
        "timedelta": dt.timedelta,
        "ABC": abc.ABC,
        "abstractmethod": abc.abstractmethod,
        "Dict": typing.Dict,  # noqa: UP006 (the name the module binds)
        "List": typing.List,  # noqa: UP006
        "Any": typing.Any,
        "Union": typing.Union,
        "Optional": typing.Optional,
        "boto3": boto3,
        "list_s3_objects": objstore.list_s3_objects,
        "read_from_s3": objstore.read_from_s3,
    }
    for name, value in expected.items():
        assert getattr(sv, name) is value, name
    assert sv.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")
    assert sv.bql_Service is bql.Service and isinstance(sv.bq, bql.Service)


def _without_offline_path():
    offline = os.path.dirname(bql.__path__[0])
    return os.pathsep.join(p for p in os.sys.path if p and os.path.abspath(p) != offline)


LOAD_WITHOUT_LIBRARIES = """
    import sys, warnings
    sys.modules["boto3"] = None       # import boto3 -> ModuleNotFoundError
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from kelvane_data.from_s3 import objstore
    objstore_warnings = len(caught)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from kelvane_data.from_s3 import snapvault as sv
    print("warnings:", [(w.category.__name__, str(w.message)) for w in caught])
    print("bound:", sv.bql_Service, hasattr(sv, "bq"), hasattr(sv, "boto3"), sv.SHOW_WARNINGS,
          objstore_warnings > 0)
    print("helpers:", sv.get_next_friday("20240105"))
    try:
        sv.ECOEST()
    except NameError as exc:
        print("ECOEST:", exc)
"""


@pytest.mark.parametrize("show, warned", [(None, False), ("0", False), ("1", True)])
def test_loads_without_bql_and_boto3(run_py, show, warned):
    result = run_py(
        LOAD_WITHOUT_LIBRARIES,
        env={"SHOW_WARNINGS": show, "PYTHONPATH": _without_offline_path()},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    expected = (
        [("UserWarning", "'bql' is not installed."), ("UserWarning", "'boto3' is not installed.")]
        if warned
        else []
    )
    assert lines == [
        f"warnings: {expected}",
        f"bound: None False False {warned} {warned}",
        "helpers: 20240112",
        "ECOEST: name 'boto3' is not defined",
    ]


def test_loads_with_a_failing_service_is_refused(run_py, tmp_path):
    # Only a missing bql is tolerated: a service that cannot start fails the load.
    (tmp_path / "bql.py").write_text("def Service():\n    raise ConnectionError('no terminal')\n")
    path = os.pathsep.join([str(tmp_path), _without_offline_path()])
    result = run_py(
        """
        try:
            from kelvane_data.from_s3 import snapvault
        except ConnectionError as exc:
            print("refused:", exc)
        """,
        env={"PYTHONPATH": path},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused: no terminal"


def test_documentation():
    assert sv.get_next_friday.__doc__.startswith(
        "get_next_friday(date_string: str) -> str\n\n"
        "Calculates the date of the next Friday from a given date string."
    )
    assert "Finds the closest date in a sorted list that is earlier than the target date." in (
        sv.find_closest_earlier_date.__doc__
    )
    assert "Convert parsekey tickers to FIGI codes." in sv.ticker_to_figi.__doc__
    assert "The dictionary of parsekey:FIGI." in sv.ticker_to_figi.__doc__
    assert "Convert FIGI codes to parsekey tickers." in sv.figi_to_ticker.__doc__
    assert "The dictionary of FIGI:parsekey." in sv.figi_to_ticker.__doc__
    assert sv.S3Data.__doc__ == "A base class for S3 data models."
    assert sv.SPLC.__doc__ == "Supply Chain/Competitor APIs."
    assert sv.ECOEST.__doc__ == "Economist estimates APIs."
    for cls in (sv.SPLC, sv.ECOEST):
        assert cls._load_snapshot.__doc__.endswith("\n\nRetrieve the latest snapshot.")
    assert sv.SPLC.get_data.__doc__.startswith(
        "get_data(self, tickers: List[str], start: str, end: str) -> pd.DataFrame"
    )


# ---------------------------------------------------------------------------
# Date helpers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "date, friday",
    [
        ("20240101", "20240105"),  # Monday +4
        ("20240102", "20240105"),  # Tuesday +3
        ("20240103", "20240105"),  # Wednesday +2
        ("20240104", "20240105"),  # Thursday +1
        ("20240105", "20240112"),  # Friday +7
        ("20240106", "20240112"),  # Saturday +6
        ("20240107", "20240112"),  # Sunday +5
        ("20241230", "20250103"),  # across the year end
        ("20240229", "20240301"),  # leap day
    ],
)
def test_get_next_friday(date, friday):
    assert sv.get_next_friday(date) == friday
    assert sv.get_next_friday(date_string=date) == friday


def test_get_next_friday_refusals():
    with pytest.raises(ValueError, match="does not match format"):
        sv.get_next_friday("2024-01-05")

    class Text(str):
        pass

    for value, got in ((None, "NoneType"), (Text("20240105"), "Text"), (20240105, "int")):
        with pytest.raises(TypeError) as info:
            sv.get_next_friday(value)
        assert str(info.value) == type_error("date_string", "str", got)


@pytest.mark.parametrize(
    "target, dates, found",
    [
        ("20240110", ["20240105", "20240112"], "20240105"),
        ("20240112", ["20240105", "20240112"], "20240112"),  # on the target itself
        ("20240101", ["20240105", "20240112"], None),
        ("20240101", [], None),
        ("20991231", ["20240105", "20240112", "20240112"], "20240112"),
    ],
)
def test_find_closest_earlier_date(target, dates, found):
    assert sv.find_closest_earlier_date(target, dates) == found
    assert sv.find_closest_earlier_date(target_date_str=target, date_list=dates) == found


def test_find_closest_earlier_date_refusals():
    with pytest.raises(TypeError) as info:
        sv.find_closest_earlier_date("20240110", ("20240105",))
    assert str(info.value) == type_error("date_list", "list", "tuple")
    with pytest.raises(TypeError) as info:
        sv.find_closest_earlier_date(None, [])
    assert str(info.value) == type_error("target_date_str", "str", "NoneType")

    class Date(str):
        pass

    # The result must be a str: an element of another type is refused.
    with pytest.raises(TypeError) as info:
        sv.find_closest_earlier_date("20240110", [Date("20240105")])
    assert str(info.value) == "Expected str, got Date"
    with pytest.raises(TypeError):  # str and int do not compare
        sv.find_closest_earlier_date("20240110", [20240105])


# ---------------------------------------------------------------------------
# Ticker/FIGI translation
# ---------------------------------------------------------------------------


def test_ticker_to_figi(service):
    one = sv.ticker_to_figi("IBM US Equity", service)
    listed = sv.ticker_to_figi(["IBM US Equity"], service)
    assert one == listed == {"IBM US Equity": IBM}
    many = sv.ticker_to_figi(tickers=["AAPL US Equity", "NOPE US Equity"], bq=service)
    assert list(many) == ["AAPL US Equity", "NOPE US Equity"]
    assert many["AAPL US Equity"] == AAPL and pd.isna(many["NOPE US Equity"])
    assert service.queries == [
        "get(ID_BB_GLOBAL) for(['IBM US Equity'])",
        "get(ID_BB_GLOBAL) for(['IBM US Equity'])",
        "get(ID_BB_GLOBAL) for(['AAPL US Equity', 'NOPE US Equity'])",
    ]


def test_figi_to_ticker(service):
    result = sv.figi_to_ticker([IBM, SPX, UNKNOWN, IBM], service)
    assert service.queries == [
        f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for(['{IBM}', '{SPX}', '{UNKNOWN}', '{IBM}'])"
    ]
    assert result["BBG000000001"] == "IBM US Equity"
    # A missing exchange code gives a missing parsekey, never a partial text.
    assert set(result) == {IBM, SPX, UNKNOWN}
    assert pd.isna(result[SPX]) and pd.isna(result[UNKNOWN])
    assert sv.figi_to_ticker(IBM, service) == {IBM: "IBM US Equity"}


def test_query_texts_show_values_as_the_interpreter_does():
    class Recorder:
        def __init__(self):
            self.queries = []

        def execute(self, query):
            self.queries.append(query)
            raise LookupError("recorded")

    recorder = Recorder()
    for call, ids in [(sv.ticker_to_figi, ["O'NEIL US Equity"]), (sv.figi_to_ticker, ("A", "B"))]:
        with pytest.raises(LookupError):  # errors of the service pass through
            call(ids, recorder)
    assert recorder.queries == [
        """get(ID_BB_GLOBAL) for(["O'NEIL US Equity"])""",
        "get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for(('A', 'B'))",
    ]
    with pytest.raises(AttributeError):
        sv.ticker_to_figi("IBM US Equity", None)


# ---------------------------------------------------------------------------
# The abstract base and the classes
# ---------------------------------------------------------------------------


def test_s3data_is_abstract():
    assert isinstance(sv.S3Data, type) and issubclass(sv.S3Data, sv.ABC)
    assert sv.S3Data.__abstractmethods__ == {"_load_snapshot", "get_data"}
    with pytest.raises(TypeError, match="abstract"):
        sv.S3Data()

    class OnlyLoad(sv.S3Data):
        def _load_snapshot(self):
            pass

    class OnlyGet(sv.S3Data):
        def get_data(self, as_of_date):
            pass

    for half in (OnlyLoad, OnlyGet):
        with pytest.raises(TypeError, match="abstract"):
            half()

    class Both(OnlyLoad):
        def get_data(self, as_of_date):
            return super().get_data(as_of_date)

    # The base's operations have empty bodies returning None.
    assert Both().get_data("20240105") is None and Both()._load_snapshot() is None
    assert issubclass(sv.SPLC, sv.S3Data) and issubclass(sv.ECOEST, sv.S3Data)
    assert not sv.SPLC.__abstractmethods__ and not sv.ECOEST.__abstractmethods__


def test_class_attributes():
    assert sv.SPLC.bucket == "zovido-reva-dezi-rurova"
    assert sv.SPLC.folder_path == "alt_data/supply_chain/dl/datasets"
    assert sv.SPLC.dataset_names == {
        "supplier": "supplyChainHistoryV2",
        "customer": "supplyChainHistoryV2",
        "competitor": "supplyChainCompetitorsHistory",
    }
    assert sv.ECOEST.bucket == "ravivo-deru-dazo-vuduz"
    assert sv.ECOEST.file_path == (
        "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet"
    )
    obj = object.__new__(sv.SPLC)
    assert obj.file_path_func(dataset_name="supplyChainHistoryV2", file_date="20240131") == (
        "alt_data/supply_chain/dl/datasets/supplyChainHistoryV2/snapshots/20240131/"
        "distributions/supplyChainHistoryV2.csv.gz"
    )


def test_methods_and_classes_pickle_by_reference():
    methods = [
        sv.SPLC.get_data,
        sv.SPLC.__init__,
        sv.SPLC._load_snapshot,
        sv.SPLC.get_distinct,
        sv.SPLC.file_path_func,
        sv.ECOEST.get_data,
        sv.S3Data.get_data,
        sv.S3Data._load_snapshot,
    ]
    for obj in methods + [sv.S3Data, sv.SPLC, sv.ECOEST]:
        assert obj.__module__ == "kelvane_data.from_s3.snapvault"
        assert pickle.loads(pickle.dumps(obj)) is obj
    assert sv.SPLC.get_data.__qualname__ == "SPLC.get_data"
    assert sv.S3Data.get_data.__qualname__ == "S3Data.get_data"


# ---------------------------------------------------------------------------
# SPLC: snapshots
# ---------------------------------------------------------------------------


def test_splc_get_distinct_lists_every_key(splc_data):
    obj = sv.SPLC()
    # One date per listed key, in listing order, duplicates kept.
    assert obj.get_distinct() == ["20240105", "20240112", "20240112", "20240119"]
    assert sv.SPLC(dataset="customer").get_distinct() == obj.get_distinct()
    assert sv.SPLC(dataset="competitor").get_distinct() == ["20240112", "20240126"]


@pytest.mark.parametrize(
    "dataset, as_of_date, loaded",
    [
        ("supplier", None, "20240119"),  # the latest, though 20240112 is listed twice
        ("customer", "20240112", "20240112"),
        ("supplier", "2024-01-05", "20240105"),
        ("supplier", "2024-0105", "20240105"),
        ("competitor", None, "20240126"),
        ("competitor", "2024-01-12", "20240112"),
    ],
)
def test_splc_loads_the_chosen_snapshot(splc_data, dataset, as_of_date, loaded):
    obj = sv.SPLC(as_of_date, dataset)
    assert (obj.dataset, obj.bq) == (dataset, None)
    assert obj.dataset_name == (COMPETITORS if dataset == "competitor" else SUPPLY_CHAIN)
    assert set(r[1:] for r in obj.data["REL_ID"]) == {loaded}
    assert list(obj.data.index) == list(range(len(SUPPLY_ROWS)))


@pytest.mark.parametrize("as_of_date", ["2024/01/12", "20240110", " 20240112", "20240201"])
def test_splc_refuses_an_unlisted_date(splc_data, as_of_date):
    wanted = as_of_date.replace("-", "")
    with pytest.raises(AssertionError) as info:
        sv.SPLC(as_of_date)
    assert str(info.value) == (
        f"{wanted} is not valid. Valid snapshot dates: "
        "['20240105', '20240112', '20240112', '20240119']."
    )


def test_splc_unlisted_date_without_assertions(splc_data, run_py):
    # With assertions off the date is not checked; reading the missing object fails.
    result = run_py(
        """
        import sys
        from kelvane_data.from_s3 import snapvault as sv
        try:
            sv.SPLC("20240110")
        except Exception as exc:
            print(type(exc).__name__, sys.flags.optimize)
        """,
        env={"PYTHONOPTIMIZE": "1"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["NoSuchKey", "1"]


def test_splc_construction_errors(s3):
    s3.create_bucket(SPLC_BUCKET)
    with pytest.raises(ValueError, match=r"max\(\) iterable argument is empty"):
        sv.SPLC()  # no snapshot at all
    with pytest.raises(ValueError) as info:
        sv.SPLC(dataset="suppliers")
    assert str(info.value) == (
        "`dataset`=suppliers is invalid. Only `supplier` or `customer` or `competitor` are allowed."
    )
    with pytest.raises(ValueError, match="is invalid"):
        sv.SPLC(dataset="Supplier")
    for kwargs, message in [
        ({"dataset": None}, type_error("dataset", "str", "NoneType")),
        ({"as_of_date": 20240105}, type_error("as_of_date", "str", "int")),
    ]:
        with pytest.raises(TypeError) as info:
            sv.SPLC(**kwargs)
        assert str(info.value) == message
    # A key of fewer than seven components under the dataset's folder.
    s3.client.put_object(
        Bucket=SPLC_BUCKET, Key=f"alt_data/supply_chain/dl/datasets/{SUPPLY_CHAIN}.md", Body=b""
    )
    with pytest.raises(ValueError, match="not enough values to unpack"):
        sv.SPLC()


def test_splc_reads_the_snapshot_in_chunks_and_converts_dates(splc_data, monkeypatch):
    calls = []

    def recording_read(**kwargs):
        calls.append(kwargs)
        return objstore.read_from_s3(**kwargs)

    monkeypatch.setattr(sv, "read_from_s3", recording_read)
    obj = sv.SPLC("20240112", "customer")
    assert calls == [
        {
            "file_path": supply_chain_key(SUPPLY_CHAIN, "20240112"),
            "data_format": "csv.gz",
            "bucket": SPLC_BUCKET,
            "prefix": "",
            "by_chunks": True,
            "chunksize": 100000,
        }
    ]
    data = obj.data
    assert list(data.columns) == SUPPLY_COLUMNS  # further columns pass through in order
    starts = dict(zip(rel_ids(data), data["RELTNSHP_START_DT"], strict=True))
    ends = dict(zip(rel_ids(data), data["RELTNSHP_END_DT"], strict=True))
    assert starts["c"] == dt.date(2023, 3, 1) and type(starts["c"]) is dt.date
    assert ends["c"] == dt.date(2023, 5, 31) and type(ends["c"]) is dt.date
    assert starts["f"] is pd.NaT and ends["a"] is pd.NaT


def test_splc_large_snapshot_spans_several_chunks(s3):
    rows = 230_001
    frame = pd.DataFrame(
        {
            "ID_BB_GLOBAL": [AAPL, IBM] * (rows // 2) + [MSFT],
            "RELATED_FIGI": TSM,
            "RELATIONSHIP": "SUPPLIER",
            "RELTNSHP_START_DT": "2022-03-04",
            "RELTNSHP_END_DT": "",
            "SEQ": range(rows),
        }
    )
    put_supply_chain_snapshot(s3.client, SUPPLY_CHAIN, "20240301", frame)
    data = sv.SPLC().data
    assert len(data) == rows and list(data.index) == list(range(rows))
    assert data["SEQ"].tolist() == list(range(rows))
    assert (data["RELTNSHP_START_DT"] == dt.date(2022, 3, 4)).all()
    assert data["RELTNSHP_END_DT"].isna().all()


def test_splc_load_snapshot_again_replaces_the_data(splc_data):
    obj = sv.SPLC("20240105")
    assert obj._load_snapshot("2024-01-12") is None
    assert {r[1:] for r in obj.data["REL_ID"]} == {"20240112"}
    obj._load_snapshot()
    assert {r[1:] for r in obj.data["REL_ID"]} == {"20240119"}


def test_splc_instances_pickle_like_plain_objects(splc_data):
    obj = sv.SPLC("20240105")
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is sv.SPLC
    assert (copy.dataset, copy.dataset_name, copy.bq) == ("supplier", SUPPLY_CHAIN, None)
    pd.testing.assert_frame_equal(copy.data, obj.data)
    assert rel_ids(copy.get_data([], "2023-01-01", None)) == rel_ids(
        obj.get_data([], "2023-01-01", None)
    )


# ---------------------------------------------------------------------------
# SPLC: queries
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, kept",
    [
        # Relationships that held at some time within the period.
        ("2023-01-01", "2023-12-31", "acdfgh"),
        ("20230101", "20231231", "acdfgh"),  # any text pd.to_datetime reads
        ("2023-01-01 16:30", "2023-12-31 08:00", "acdfgh"),  # cut to calendar dates
        ("2023-01-01", None, "acdefgh"),  # ends missing or on/after start
        (None, "2023-12-31", "abcdfghi"),  # starts missing or on/before end
        ("2023-06-01", "2023-06-01", "ad"),
        ("2025-01-01", "2025-12-31", "aeh"),
        ("2010-01-01", "2010-12-31", "f"),  # only the one with an unknown start
    ],
)
def test_splc_period_filter(splc_data, start, end, kept):
    obj = sv.SPLC("20240105")
    data = obj.get_data(["AAPL US Equity"], start, end)
    assert rel_ids(data) == list(kept)  # all companies: no service, tickers ignored
    assert list(data.index) == list(range(len(kept)))
    assert data is not obj.data and len(obj.data) == len(SUPPLY_ROWS)
    assert "TICKER" not in data and "RELATED_TICKER" not in data


def test_splc_without_bounds_or_service_returns_the_snapshot(splc_data):
    obj = sv.SPLC()
    assert obj.get_data([], None, None) is obj.data
    assert obj.get_data(tickers=["x"], start=None, end=None) is obj.data


def test_splc_get_data_refusals(splc_data):
    obj = sv.SPLC()
    for args, message in [
        ((None, None, None), type_error("tickers", "list", "NoneType")),
        (("AAPL US Equity", None, None), type_error("tickers", "list", "str")),
        (([], dt.date(2023, 1, 1), None), type_error("start", "str", "datetime.date")),
        (([], None, 20231231), type_error("end", "str", "int")),
    ]:
        with pytest.raises(TypeError) as info:
            obj.get_data(*args)
        assert str(info.value) == message
    with pytest.raises(TypeError):  # all three are required
        obj.get_data([])
    with pytest.raises(ValueError):  # an unreadable bound is the parser's error
        obj.get_data([], "not a date", None)


@pytest.mark.parametrize(
    "dataset, tickers, kept",
    [
        ("supplier", ["AAPL US Equity"], "adf"),
        ("customer", ["AAPL US Equity"], "c"),
        ("customer", ["AAPL US Equity", "IBM US Equity"], "ch"),
        ("competitor", ["AAPL US Equity", "IBM US Equity"], "acdfgh"),
        ("supplier", ["NOPE US Equity"], ""),  # unknown to the service: no rows
    ],
)
def test_splc_with_a_service(splc_data, service, dataset, tickers, kept):
    obj = sv.SPLC(None, dataset, service)
    data = obj.get_data(tickers, "2023-01-01", "2023-12-31")
    assert rel_ids(data) == list(kept)
    assert list(data.index) == list(range(len(kept)))
    # Exactly two queries: the tickers, then the related companies of the rows kept.
    related = data["RELATED_FIGI"].tolist()
    assert service.queries == [
        f"get(ID_BB_GLOBAL) for({tickers!r})",
        f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({related!r})",
    ]
    assert list(data.columns[-2:]) == ["TICKER", "RELATED_TICKER"]
    ticker_of = {FIGI[t]: t for t in tickers if t in FIGI}
    assert data["TICKER"].tolist() == [ticker_of[f] for f in data["ID_BB_GLOBAL"]]
    expected_related = {
        TSM: "TSM US Equity",
        MSFT: "MSFT US Equity",
        AAPL: "AAPL US Equity",
        NVDA: "NVDA US Equity",
    }
    for figi, ticker in zip(data["RELATED_FIGI"], data["RELATED_TICKER"], strict=True):
        if figi in expected_related:
            assert ticker == expected_related[figi]
        else:  # unknown to the service, or without an exchange code: the row stays
            assert figi in (UNKNOWN, SPX) and pd.isna(ticker)


def test_splc_service_queries_per_call(splc_data, service):
    obj = sv.SPLC("20240112", "supplier", service)
    snapshot = obj.data.copy()
    data = obj.get_data(["MSFT US Equity"], None, None)
    assert rel_ids(data) == ["i"] and data["RELATED_TICKER"].tolist() == ["NVDA US Equity"]
    assert len(service.queries) == 2
    obj.get_data([], None, None)  # no tickers: still two queries, no rows
    assert len(service.queries) == 4
    pd.testing.assert_frame_equal(obj.data, snapshot)  # the snapshot is never changed
    # Two tickers with one FIGI (the service ignores case): the later one labels the rows.
    data = obj.get_data(["AAPL US Equity", "aapl us equity"], "2023-01-01", "2023-12-31")
    assert rel_ids(data) == ["a", "d", "f"]
    assert set(data["TICKER"]) == {"aapl us equity"}


def test_splc_changed_dataset_filters_nothing_and_leaves_the_snapshot(splc_data, service):
    obj = sv.SPLC("20240112", "supplier", service)
    obj.dataset = "vendor"
    data = obj.get_data(["AAPL US Equity"], None, None)
    assert rel_ids(data) == [r[0] for r in SUPPLY_ROWS] and len(service.queries) == 2
    assert "TICKER" in data and "TICKER" not in obj.data


# ---------------------------------------------------------------------------
# ECOEST
# ---------------------------------------------------------------------------


class RecordingBar:
    """Stands in for tqdm: iterates and records the descriptions set."""

    instances = []

    def __init__(self, iterable):
        self.iterable, self.descriptions = iterable, []
        RecordingBar.instances.append(self)

    def __iter__(self):
        return iter(self.iterable)

    def set_description(self, text):
        self.descriptions.append(text)


def test_ecoest_get_distinct(ecoest_data, monkeypatch):
    obj = object.__new__(sv.ECOEST)
    monkeypatch.setattr(sv, "tqdm", RecordingBar)
    RecordingBar.instances.clear()
    dates = obj.get_distinct("dlSnapshotDate", ECOEST_BUCKET, ECOEST_KEY)
    assert sorted(dates) == [dt.datetime(2024, 1, d) for d in (5, 12, 19)]  # each once
    (bar,) = RecordingBar.instances
    assert bar.descriptions == [f"Retrieving snapshot dates {i}" for i in (1, 2, 3, 4)]
    tickers = obj.get_distinct(column="column0", bucket=ECOEST_BUCKET, key=ECOEST_KEY)
    assert sorted(tickers) == sorted([NFP, CPI, GDP])
    with pytest.raises(TypeError) as info:
        obj.get_distinct("column0", None, ECOEST_KEY)
    assert str(info.value) == type_error("bucket", "str", "NoneType")


def test_ecoest_progress_bar_goes_to_stderr(ecoest_data, capsys):
    sv.ECOEST()
    err = capsys.readouterr().err
    assert "Retrieving snapshot dates 4" in err


@pytest.mark.parametrize(
    "as_of_date, snapshot",
    [(None, "20240119"), ("20240112", "20240112"), ("2024-01-05", "20240105")],
)
def test_ecoest_loads_one_snapshot(ecoest_data, as_of_date, snapshot):
    obj = sv.ECOEST(as_of_date)
    assert obj.data["estimateId"].tolist() == [f"{snapshot}-{n}" for n in range(5)]
    assert list(obj.data.columns) == list(estimates_frame().columns)
    assert (obj.data["dlSnapshotDate"] == pd.Timestamp(snapshot)).all()


def test_ecoest_refuses_an_unlisted_date(ecoest_data):
    with pytest.raises(AssertionError) as info:
        sv.ECOEST("2024-01-10")
    message = str(info.value)
    assert message.startswith("20240110 is not valid. Valid snapshot dates: [")
    listed = message[message.index("[") :].rstrip(".")
    assert sorted(ast.literal_eval(listed)) == ["20240105", "20240112", "20240119"]
    with pytest.raises(TypeError) as info:
        sv.ECOEST(as_of_date=dt.date(2024, 1, 5))
    assert str(info.value) == type_error("as_of_date", "str", "datetime.date")


def test_ecoest_snapshot_dates_stored_as_dates(s3):
    frame = estimates_frame()
    frame["dlSnapshotDate"] = frame["dlSnapshotDate"].dt.date
    put_economist_estimates(s3.client, frame, row_group_size=6)
    assert sv.ECOEST("20240112").data["estimateId"].tolist() == [f"20240112-{n}" for n in range(5)]


# Surveys of each snapshot: 0 NFP 01-02 09:30, 1 CPI 01-03 00:00, 2 NFP 01-03 14:00,
# 3 GDP 01-04 08:00, 4 CPI missing.  Stored as date-times, a survey compares with a
# bound day's midnight; stored as dates, it compares with the day itself.
@pytest.mark.parametrize(
    "tickers, start, end, kept_datetimes, kept_dates",
    [
        ([], None, None, [0, 1, 2, 3, 4], [0, 1, 2, 3, 4]),
        ([], "2024-01-03", None, [1, 2, 3], [1, 2, 3]),
        ([], None, "2024-01-03", [0, 1], [0, 1, 2]),
        ([], "2024-01-02", "2024-01-03", [0, 1], [0, 1, 2]),
        ([], "2024-01-03", "2024-01-03", [1], [1, 2]),
        ([NFP], None, None, [0, 2], [0, 2]),
        ([NFP, GDP], "20240103", "2024-01-31", [2, 3], [2, 3]),
        (["PCE Index"], None, None, [], []),
    ],
)
@pytest.mark.parametrize("survey_dtype", ["datetime", "date"])
def test_ecoest_get_data(s3, survey_dtype, tickers, start, end, kept_datetimes, kept_dates):
    put_economist_estimates(s3.client, estimates_frame(survey_dtype=survey_dtype), row_group_size=4)
    kept = kept_datetimes if survey_dtype == "datetime" else kept_dates
    obj = sv.ECOEST("20240112")
    data = obj.get_data(tickers, start, end)
    assert data["estimateId"].tolist() == [f"20240112-{n}" for n in kept]
    assert list(data.index) == list(range(len(kept)))
    assert list(data.columns) == [
        "dlSnapshotDate",
        "event_ticker",
        "estimateId",
        "economistSurveyTimestamp",
        "estimate",
    ]
    assert "column0" in obj.data  # the snapshot keeps its own columns


def test_ecoest_get_data_details(ecoest_data):
    obj = sv.ECOEST()
    assert obj.get_data(tickers=[NFP])["event_ticker"].tolist() == [NFP, NFP]
    for args, message in [
        ((None,), type_error("tickers", "list", "NoneType")),
        (((NFP,),), type_error("tickers", "list", "tuple")),
        (([], 1), type_error("start", "str", "int")),
    ]:
        with pytest.raises(TypeError) as info:
            obj.get_data(*args)
        assert str(info.value) == message
    # Without column0 the rename is no error; a ticker filter then needs event_ticker.
    obj.data = obj.data.drop(columns=["column0"])
    assert "event_ticker" not in obj.get_data([])
    with pytest.raises(KeyError):
        obj.get_data([NFP])
