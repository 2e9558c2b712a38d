"""The offline intraday-bars library (offline/bloomberg/bquant/intraday): the call
shapes kelvane_data.from_bqia.eventbars makes of it, answered from the generated
1-minute bars of the `offline_data` fixture."""

import datetime as dt
import filecmp
import os

import pandas as pd
import pytest
from bloomberg.bquant import intraday as bqia
from make_reference_data import SECURITIES, bar_contracts, figi_of, write_reference_data
from pandas.tseries.offsets import BusinessDay, DateOffset

FIGI = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}
SPX, ESH4, ESM4 = FIGI["SPX Index"], FIGI["ESH4 Index"], FIGI["ESM4 Index"]
ID_TABLE = pd.DataFrame(
    {
        "custom": ["spx", "spx_bgn"],
        "parsekey": ["spx index", "spx index"],
        "figi": [SPX, SPX + ".BGN"],
    }
)
CPI_DAY = ("2024-03-12", "2024-03-13")  # a CPI release day, after the March roll


def es_factory(offset=None, root="ES", yellow="Index"):
    offset = DateOffset(5) if offset is None else offset
    return bqia.FuturesRollFactory({"es": bqia.FuturesRollConfig(root, yellow, offset)})


def configure(**overrides):
    config = {
        "security_id_mapping": ID_TABLE,
        "futures_roll_factory": es_factory(),
        "enabled_packages": ["equity", "macro", "fixed-income"],
    }
    config.update(overrides)
    bqia.set_config({k: v for k, v in config.items() if v is not None})


def bars(securities, security_id_type="custom", start=CPI_DAY[0], end=CPI_DAY[1], **kwargs):
    return bqia.get_bars(
        securities=securities,
        security_id_type=security_id_type,
        start=start,
        end=end,
        tz=kwargs.pop("tz", None),
        downsample_freq=kwargs.pop("downsample_freq", None),
    )


@pytest.fixture(autouse=True)
def fresh_library(offline_data):
    bqia.reset()
    yield
    bqia.reset()


# ---------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------


def test_get_bars_before_set_config_is_refused():
    with pytest.raises(bqia.NotConfiguredError, match=r"call set_config"):
        bars(["spx"])
    assert bqia.current_config() is None


def test_set_config_keeps_what_was_given():
    packages = ["equity"]
    config = {"security_id_mapping": ID_TABLE, "enabled_packages": packages}
    bqia.set_config(config)
    config["enabled_packages"] = ["macro"]  # the caller's dict is copied
    kept = bqia.current_config()
    assert set(kept) == {"security_id_mapping", "enabled_packages"}
    assert kept["enabled_packages"] is packages and kept["security_id_mapping"] is ID_TABLE


@pytest.mark.parametrize(
    "config, error, message",
    [
        ([("enabled_packages", [])], TypeError, r"takes a dict, got list"),
        ({"enabled_package": []}, ValueError, r"unknown keys \['enabled_package'\]"),
        ({"enabled_packages": ["equities"]}, ValueError, r"unknown packages \['equities'\]"),
        ({"enabled_packages": "equity"}, TypeError, r"must be a list of texts"),
        ({"security_id_mapping": {"spx": SPX}}, TypeError, r"must be a DataFrame"),
        (
            {"security_id_mapping": ID_TABLE[["custom", "parsekey"]]},
            ValueError,
            r"lacks the columns \['figi'\]",
        ),
        (
            {"security_id_mapping": pd.concat([ID_TABLE, ID_TABLE])},
            ValueError,
            r"'spx' appears more than once",
        ),
        ({"futures_roll_factory": {"es": None}}, TypeError, r"must be a FuturesRollFactory"),
        (
            {
                "security_id_mapping": ID_TABLE.assign(custom=["es", "x"]),
                "futures_roll_factory": es_factory(),
            },
            ValueError,
            r"\['es'\] name both a custom security and a continuous future",
        ),
    ],
)
def test_set_config_refuses_bad_configurations(config, error, message):
    configure()
    with pytest.raises(error, match=message):
        bqia.set_config(config)
    assert bqia.current_config()["security_id_mapping"] is ID_TABLE  # earlier one stays


def test_roll_descriptions():
    config = bqia.FuturesRollConfig("ES", "Index", DateOffset(5))
    assert (config.future_root, config.yellow_key, config.offset) == ("ES", "Index", DateOffset(5))
    assert config == bqia.FuturesRollConfig("ES", "Index", DateOffset(5))
    assert config != bqia.FuturesRollConfig("ES", "Index", DateOffset(4))
    given = {"es": config}
    factory = bqia.FuturesRollFactory(given)
    given["tu"] = config
    assert factory.roll_configs == {"es": config} and "es" in factory and len(factory) == 1
    assert bqia.FuturesRollFactory({}).roll_configs == {}
    with pytest.raises(TypeError, match=r"offset must be a pandas DateOffset"):
        bqia.FuturesRollConfig("ES", "Index", 5)
    with pytest.raises(TypeError, match=r"future_root must be a non-empty text"):
        bqia.FuturesRollConfig("", "Index", DateOffset(5))
    with pytest.raises(TypeError, match=r"'es' maps to tuple"):
        bqia.FuturesRollFactory({"es": ("ES", "Index", DateOffset(5))})
    with pytest.raises(TypeError, match=r"takes a dict"):
        bqia.FuturesRollFactory([("es", config)])


# ---------------------------------------------------------------------------
# Bars
# ---------------------------------------------------------------------------


def test_get_bars_takes_keywords_only():
    configure()
    with pytest.raises(TypeError):
        bqia.get_bars(["spx"], "custom", *CPI_DAY)


def test_custom_identifiers_resolve_through_the_table():
    configure()
    table = bars(["spx"])
    assert list(table.columns) == bqia.COLUMNS
    assert str(table["datetime"].dtype) == "datetime64[ns, UTC]"
    assert (table["security"] == SPX).all() and (table["key"] == "spx").all()
    assert table.index.equals(pd.RangeIndex(len(table)))
    # One session, 08:00 to 16:00 New York time (EDT on 12 March), one bar a minute.
    assert len(table) == 480 and table["datetime"].is_monotonic_increasing
    assert str(table["datetime"].iloc[0]) == "2024-03-12 12:00:00+00:00"
    assert str(table["datetime"].iloc[-1]) == "2024-03-12 19:59:00+00:00"
    assert (table["high"] >= table[["open", "close"]].max(axis=1)).all()
    assert (table["low"] <= table[["open", "close"]].min(axis=1)).all()
    assert table["volume"].dtype == "int64" and (table["volume"] > 0).all()


def test_identifier_kinds_give_the_same_bars():
    configure()
    custom = bars(["spx"])
    for securities, kind in [
        (["spx_bgn"], "custom"),  # a pricing-source suffix does not change the bars
        (["SPX INDEX"], "parsekey"),
        ([SPX], "figi"),
        ([SPX + ".BGN"], "figi"),
    ]:
        other = bars(securities, kind)
        assert (other["key"] == securities[0]).all()
        pd.testing.assert_frame_equal(other.drop(columns="key"), custom.drop(columns="key"))


def test_one_table_for_all_securities_in_request_order():
    configure()
    table = bars(["es", "spx", "es"])  # a repeated identifier comes once
    assert table["key"].drop_duplicates().tolist() == ["es", "spx"]
    assert table.groupby("key", sort=False).size().tolist() == [480, 480]
    assert bars([]).columns.tolist() == bqia.COLUMNS and bars([]).empty


def test_range_bounds_are_inclusive_and_read_in_tz():
    configure()
    table = bars(["spx"], start="2024-03-12 09:30", end="2024-03-12 09:35", tz="America/New_York")
    assert str(table["datetime"].dtype) == "datetime64[ns, America/New_York]"
    assert [t.strftime("%H:%M") for t in table["datetime"]] == [
        "09:30",
        "09:31",
        "09:32",
        "09:33",
        "09:34",
        "09:35",
    ]
    utc = bars(["spx"], start=pd.Timestamp("2024-03-12 13:30", tz="UTC"), end="2024-03-12 13:35")
    assert utc["datetime"].tolist() == table["datetime"].tolist()
    assert bars(["spx"], start="2024-03-16", end="2024-03-17").empty  # a weekend


def test_downsampled_bars_aggregate_the_minutes():
    configure()
    minutes = bars(["spx", "es"], tz="Europe/London")
    five = bars(["spx", "es"], tz="Europe/London", downsample_freq="5min")
    assert list(five.columns) == bqia.COLUMNS and len(five) == len(minutes) // 5
    first = minutes.iloc[:5]
    assert five.iloc[0].to_dict() == {
        "datetime": first["datetime"].iloc[0],
        "security": SPX,
        "key": "spx",
        "open": first["open"].iloc[0],
        "high": first["high"].max(),
        "low": first["low"].min(),
        "close": first["close"].iloc[-1],
        "volume": first["volume"].sum(),
    }
    assert five["key"].drop_duplicates().tolist() == ["spx", "es"]


@pytest.mark.parametrize(
    "offset, last_front_day",
    [
        (DateOffset(0), "2024-03-14"),
        (DateOffset(5), "2024-03-08"),
        (BusinessDay(1), "2024-03-13"),
        (dt.timedelta(days=10), "2024-03-04"),
    ],
)
def test_continuous_future_rolls_before_the_last_trade_date(offset, last_front_day):
    configure(futures_roll_factory=es_factory(offset))
    table = bars(["es"], start="2024-02-01", end="2024-03-31")
    contracts = table.groupby("security", sort=False)["datetime"].agg(["min", "max"])
    assert contracts.index.tolist() == [ESH4, ESM4]
    assert str(contracts.loc[ESH4, "max"].date()) == last_front_day
    # The next contract takes over on the following session, without a gap.
    days = table["datetime"].dt.date.drop_duplicates().tolist()
    front_last, next_first = contracts.loc[ESH4, "max"].date(), contracts.loc[ESM4, "min"].date()
    assert days[days.index(front_last) + 1] == next_first
    assert (table["key"] == "es").all()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: bars(["ibm"]), bqia.UnresolvedSecurityError, r"cannot resolve 'ibm'"),
        (
            lambda: bars(["IBM US Equity"], "parsekey"),
            bqia.UnresolvedSecurityError,
            r"no intraday bars for 'IBM US Equity'",
        ),
        (lambda: bars(["nope index"], "parsekey"), bqia.UnresolvedSecurityError, r"parse key"),
        (lambda: bars(["spx"], "ticker"), ValueError, r"unknown security_id_type 'ticker'"),
        (lambda: bars("spx"), TypeError, r"securities must be a list"),
        (lambda: bars(["spx"], tz="Mars/Olympus"), ValueError, r"unknown time zone"),
        (lambda: bars(["spx"], downsample_freq="often"), ValueError, r"not a pandas frequency"),
        (lambda: bars(["spx"], start="2024-03-13", end="2024-03-12"), ValueError, r"ends"),
        (lambda: bars(["spx"], start="someday"), ValueError, r"start='someday' is not a date"),
    ],
)
def test_get_bars_errors(call, error, message):
    configure()
    with pytest.raises(error, match=message):
        call()


def test_continuous_future_errors():
    configure(futures_roll_factory=es_factory(root="NQ"))
    with pytest.raises(bqia.UnresolvedSecurityError, match=r"no contracts of the future NQ Index"):
        bars(["es"])
    configure(futures_roll_factory=es_factory(DateOffset(-1)))
    with pytest.raises(ValueError, match=r"rolls ESH4 Index after its last trade date 2024-03-15"):
        bars(["es"])


def test_packages_must_be_enabled():
    configure(enabled_packages=["macro"])
    with pytest.raises(bqia.PackageNotEnabledError, match=r"package 'equity', which is not"):
        bars(["spx"])
    configure(enabled_packages=[])
    assert bars([]).empty


def test_missing_data_folder(monkeypatch):
    configure()
    monkeypatch.delenv(bqia.DATA_ENV)
    with pytest.raises(bqia.OfflineDataError, match=bqia.DATA_ENV):
        bars(["spx"])


# ---------------------------------------------------------------------------
# Generated bars
# ---------------------------------------------------------------------------


def test_generated_bars_are_deterministic_and_follow_the_last_year(tmp_path):
    first = write_reference_data(str(tmp_path / "a"), years=(2023, 2023))
    second = write_reference_data(str(tmp_path / "b"), years=(2023, 2023))
    names = sorted(os.listdir(os.path.join(first, "bars")))
    assert names == ["ESH3_Index.csv", "ESM3_Index.csv", "SPX_Index.csv", "catalog.csv"]
    match = filecmp.cmpfiles(
        os.path.join(first, "bars"), os.path.join(second, "bars"), names, shallow=False
    )
    assert match[0] == names
    # Contracts of years other than 2024 are added to the securities table.
    securities = pd.read_csv(os.path.join(first, "securities.csv"))
    added = securities.iloc[len(SECURITIES) :]
    assert added["ID"].tolist() == [c[0] for c in bar_contracts(2023)]
    assert added["ID_BB_GLOBAL"].tolist() == [figi_of(len(SECURITIES) + k) for k in (0, 1)]
