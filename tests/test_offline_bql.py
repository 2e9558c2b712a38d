"""The offline query service (offline/bql): the call shapes the package uses."""

import filecmp
import os

import bql
import pandas as pd
import pytest
from make_reference_data import SECURITIES, figi_of, write_reference_data


@pytest.fixture
def bq(offline_data):
    return bql.Service()


FIGI = {ident: figi_of(i) for i, (ident, *_) in enumerate(SECURITIES)}


def calendar_item(bq, start="2024-01-01", end="2024-12-31", **params):
    params = {"subtype": "all", "relevancy": "all", "view": "extended", **params}
    return bq.data.calendar(dates=bq.func.range(start, end), **params)


def calendar_frame(bq, universe, item, addcols=("surprise", "subtype")):
    request = bql.Request(universe, {"Calendar": item}, preferences={"addcols": list(addcols)})
    return bq.execute(request)[0].df()


class TestQueryTexts:
    def test_id_bb_global_of_tickers(self, bq):
        response = bq.execute("get(ID_BB_GLOBAL) for(['IBM US Equity', 'NOPE US Equity'])")
        mapping = response[0].df()["ID_BB_GLOBAL"].to_dict()
        assert list(mapping) == ["IBM US Equity", "NOPE US Equity"]
        assert mapping["IBM US Equity"] == FIGI["IBM US Equity"]
        assert pd.isna(mapping["NOPE US Equity"])

    def test_ticker_fields_of_figis_join_side_by_side(self, bq):
        figis = [FIGI["IBM US Equity"], FIGI["SPX Index"], "BBG999999999"]
        response = bq.execute(f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({figis!r})")
        frames = [result.df() for result in response]
        assert [f.columns.tolist() for f in frames] == [
            ["TICKER"],
            ["EXCH_CODE"],
            ["MARKET_SECTOR_DES"],
        ]
        joined = pd.concat(frames, axis=1)
        assert joined.index.name == "ID" and joined.index.tolist() == figis
        assert joined.loc[figis[0]].tolist() == ["IBM", "US", "Equity"]
        assert joined.loc[figis[1], "TICKER"] == "SPX" and pd.isna(
            joined.loc[figis[1], "EXCH_CODE"]
        )
        assert joined.loc[figis[2]].isna().all()

    @pytest.mark.parametrize(
        "text",
        ["get(ID_BB_GLOBAL) for('IBM US Equity')", 'get( ID_BB_GLOBAL ) for(["IBM US Equity"])'],
    )
    def test_single_identifier_forms(self, bq, text):
        assert bq.execute(text)[0].df()["ID_BB_GLOBAL"].tolist() == [FIGI["IBM US Equity"]]

    @pytest.mark.parametrize(
        "text, named",
        [
            ("select ID_BB_GLOBAL from x", "query text"),
            ("get(px_last(dates=range(2024-01-01, 2024-02-01))) for(['IBM US Equity'])", "px_last"),
            ("get(ID_BB_GLOBAL) for(members('SPX Index'))", "members"),
            ("get(NO_SUCH_FIELD) for(['IBM US Equity'])", "NO_SUCH_FIELD"),
        ],
    )
    def test_unanswerable_texts_name_the_problem(self, bq, text, named):
        with pytest.raises(bql.UnanswerableRequest, match=named):
            bq.execute(text)


class TestRequests:
    def test_fields_by_name_with_caller_identifiers(self, bq):
        universe = bq.univ.list(["spx index", "IBM US Equity", "unknown", FIGI["JPY Curncy"]])
        request = bql.Request(universe, {"figi": bq.data.id_bb_global(), "short": bq.data.name()})
        response = bq.execute(request)
        assert len(response) == 2 and [r.name for r in response] == ["figi", "short"]
        figi = response.get("figi").df()
        # The identifier is reported as the caller wrote it (parse key, FIGI, any case).
        assert figi.index.name == "ID"
        assert figi.index.tolist() == ["spx index", "IBM US Equity", "unknown", FIGI["JPY Curncy"]]
        assert figi["figi"].tolist()[:2] == [FIGI["SPX Index"], FIGI["IBM US Equity"]]
        assert pd.isna(figi["figi"].iloc[2])
        assert response[1].df()["short"].iloc[3] == "Japanese Yen Spot"

    def test_droppe_drops_unknown_identifiers(self, bq):
        item = bq.data.id_bb_global().droppe()
        frame = bq.execute(bql.Request(bq.univ.list(["unknown", "SPX Index"]), {"figi": item}))[
            0
        ].df()
        assert frame.reset_index().values.tolist() == [["SPX Index", FIGI["SPX Index"]]]

    def test_single_item_result_is_named_after_the_item(self, bq):
        response = bq.execute(bql.Request("IBM US Equity", bq.data.PARSEKYABLE_DES()))
        assert response[0].name == "PARSEKYABLE_DES"
        assert response.get("PARSEKYABLE_DES").df().iloc[0, 0] == "IBM US Equity"

    def test_px_last_over_a_range(self, bq):
        item = bq.data.px_last(dates=bq.func.range("2023-12-29", "2024-01-02"))
        frame = bq.execute(bql.Request("JPY Curncy", item))[0].df()
        assert frame.index.unique().tolist() == ["JPY Curncy"]
        assert frame["DATE"].dtype == "datetime64[ns]"
        # Both ends included; 30 and 31 December 2023 are a weekend.
        assert frame["DATE"].dt.strftime("%Y-%m-%d").tolist() == [
            "2023-12-29",
            "2024-01-01",
            "2024-01-02",
        ]
        assert frame["px_last"].notna().all()

    def test_px_last_without_priced_days_has_no_rows(self, bq):
        item = bq.data.px_last(dates=bq.func.range("2023-12-30", "2023-12-31"))
        assert bq.execute(bql.Request("JPY Curncy", item))[0].df().empty

    def test_response_lookups(self, bq):
        response = bq.execute(
            bql.Request(["IBM US Equity"], {"a": bq.data.name(), "b": bq.data.ticker()})
        )
        assert response[-1] is response.get("b") and list(response) == [response[0], response[1]]
        with pytest.raises(KeyError, match="'c'"):
            response.get("c")

    def test_unknown_data_item_fails_at_lookup(self, bq):
        with pytest.raises(AttributeError, match="no_such_item"):
            getattr(bq.data, "no_such_item")  # noqa: B009

    @pytest.mark.parametrize(
        "make, named",
        [
            (lambda bq: bq.data.px_last(dates="2024-01-02", fill="prev"), "fill"),
            (lambda bq: bq.data.px_last(dates=bq.func.range("2024-02-01", "2024-01-01")), "ends"),
            (lambda bq: bq.data.px_last(dates=bq.func.range("someday", "2024-01-01")), "dates"),
            (lambda bq: bq.data.name(dates="2024-01-02"), "dates"),
        ],
    )
    def test_unanswerable_items_name_the_problem(self, bq, make, named):
        with pytest.raises(bql.UnanswerableRequest, match=named):
            bq.execute(bql.Request("IBM US Equity", make(bq)))

    def test_missing_data_folder_is_named(self, bq, monkeypatch):
        monkeypatch.delenv(bql.DATA_ENV)
        with pytest.raises(bql.OfflineDataError, match=bql.DATA_ENV):
            bq.execute(bql.Request("IBM US Equity", bq.data.name()))


class TestCalendar:
    def test_extended_view_with_addcols(self, bq):
        frame = calendar_frame(bq, ["US", "IN"], calendar_item(bq))
        assert frame.index.name == "ID" and frame.index.unique().tolist() == ["US", "IN"]
        for column in ("EVENT_NAME", "RELEASE_DATE_TIME", "TIMEZONE", "ACTUAL", "Calendar"):
            assert column in frame.columns
        assert frame.columns[-2:].tolist() == ["surprise", "subtype"]
        assert frame["RELEASE_DATE_TIME"].dt.year.unique().tolist() == [2024]
        assert set(frame["TIMEZONE"]) == {"GMT-05:00", "GMT-04:00", "GMT+05:30"}
        # Released events carry actual values; the last weeks of the data are not released.
        assert frame["ACTUAL"].notna().any() and frame["ACTUAL"].isna().any()

    def test_standard_view_has_no_timezone(self, bq):
        frame = calendar_frame(bq, ["US"], calendar_item(bq, view="standard"), addcols=())
        assert "TIMEZONE" not in frame.columns and "surprise" not in frame.columns

    def test_ticker_condition(self, bq):
        item = calendar_item(bq)
        narrowed = item.matches(item["ticker"].in_(["NFP TCH Index", "INFUTOT Index"]))
        frame = calendar_frame(bq, ["US", "IN", "GB"], narrowed)
        assert sorted(frame["Calendar"].unique()) == ["INFUTOT Index", "NFP TCH Index"]
        assert len(frame) == 24
        empty = item.matches(item["ticker"].in_([]))
        assert calendar_frame(bq, ["US"], empty).empty

    @pytest.mark.parametrize(
        "params, kept",
        [
            ({"relevancy": "high"}, lambda f: set(f["RELEVANCY"]) == {"high"}),
            ({"relevancy": "medium"}, lambda f: "low" not in set(f["RELEVANCY"])),
            ({"subtype": "central_bank"}, lambda f: set(f["subtype"]) == {"central_bank"}),
        ],
    )
    def test_filters(self, bq, params, kept):
        frame = calendar_frame(bq, ["US", "GB"], calendar_item(bq, **params))
        assert len(frame) and kept(frame)

    def test_unknown_member_gives_a_row_of_missing_values(self, bq):
        frame = calendar_frame(bq, ["XX", "JP"], calendar_item(bq))
        assert frame.index[0] == "XX" and frame.iloc[0].isna().all()
        assert (frame.index[1:] == "JP").all()

    def test_dates_select_whole_days(self, bq):
        frame = calendar_frame(bq, ["US"], calendar_item(bq, "2024-01-05", "2024-01-05"))
        assert frame["Calendar"].tolist() == ["NFP TCH Index"]

    def test_execute_many_hands_failures_to_the_callback(self, bq):
        good = bql.Request(["US"], {"Calendar": calendar_item(bq)})
        bad = bql.Request(["US"], {"Calendar": calendar_item(bq, view="bogus")})
        failures = []
        responses = bq.execute_many(
            [good, bad, good], on_request_error=lambda *a: failures.append(a)
        )
        frames = [response[0].df() for response in responses]
        assert len(frames) == 2 and frames[0].equals(frames[1])
        assert len(failures) == 1 and failures[0][0] is bad
        assert "'bogus'" in str(failures[0][1])
        with pytest.raises(bql.UnanswerableRequest, match="bogus"):
            list(bq.execute_many([bad]))


def test_reference_data_is_deterministic(tmp_path):
    first = write_reference_data(str(tmp_path / "a"), years=(2023, 2023))
    second = write_reference_data(str(tmp_path / "b"), years=(2023, 2023))
    names = sorted(os.listdir(first))
    assert names == ["bars", "calendar.csv", "prices.csv", "securities.csv"]
    tables = names[1:]  # bars/ belongs to the intraday substitute (test_offline_intraday.py)
    assert filecmp.cmpfiles(first, second, tables, shallow=False)[0] == tables
