"""Answering requests from the reference tables.

Each result is a table indexed by "ID" (the identifier as the caller wrote it,
one block of rows per distinct universe member, in universe order).  An
identifier the reference data does not know gives one row of missing values;
`.droppe()` removes the rows whose value is missing.
"""

import datetime as dt

import pandas as pd

from . import _data
from ._model import DataItem, DateRange

RELEVANCY_LEVELS = {"low": 0, "medium": 1, "high": 2}
CALENDAR_VIEWS = {
    "extended": ["EVENT_NAME", "RELEASE_DATE_TIME", "TIMEZONE", "ACTUAL", "SURVEY", "RELEVANCY"],
    "standard": ["EVENT_NAME", "RELEASE_DATE_TIME", "ACTUAL", "SURVEY"],
}
# addcols the calendar understands: output column -> reference column.
CALENDAR_ADDCOLS = {"surprise": "SURPRISE", "subtype": "SUBTYPE"}


class UnanswerableRequest(ValueError):
    """A request the offline service cannot answer; the message says what."""


class Result:
    """One named result of a response."""

    def __init__(self, name, frame):
        self.name = name
        self._frame = frame

    def df(self):
        return self._frame.copy()

    def __repr__(self):
        return f"<offline bql result {self.name!r}: {len(self._frame)} rows>"


class Response:
    """Results in item order: by position, by iteration, or by output name."""

    def __init__(self, results):
        self._results = list(results)

    def __getitem__(self, position):
        return self._results[position]

    def __iter__(self):
        return iter(self._results)

    def __len__(self):
        return len(self._results)

    def get(self, name):
        for result in self._results:
            if result.name == name:
                return result
        raise KeyError(
            f"the response has no result named {name!r} (it has {[r.name for r in self._results]})"
        )

    def __repr__(self):
        return f"<offline bql response {[r.name for r in self._results]}>"


def _distinct(identifiers):
    return list(dict.fromkeys(identifiers))


def _index(values):
    return pd.Index(values, dtype=object if not values else None, name="ID")


def _column(table, wanted):
    """The reference column named `wanted`, compared without case."""
    for column in table.columns:
        if column.lower() == wanted.lower():
            return column
    return None


def _security_rows(universe, securities):
    """Row position in the securities table of each identifier (None if unknown).

    An identifier is looked up, without case, as the security's ID, then its
    parse key, then its FIGI."""
    lookup = {}
    for column in ("ID_BB_GLOBAL", "PARSEKYABLE_DES", "ID"):  # later columns win
        for position, value in enumerate(securities[column]):
            if isinstance(value, str):
                lookup[value.lower()] = position
    return [lookup.get(identifier.lower()) for identifier in universe]


def _check_params(item, allowed):
    unknown = sorted(set(item.params) - set(allowed))
    if unknown:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer {item!r}: unknown parameters {unknown} "
            f"(it answers {sorted(allowed) or 'no parameters'} for {item.name})"
        )


def _day_bounds(item, dates):
    if isinstance(dates, DateRange):
        start, end = dates.start, dates.end
    else:
        start = end = dates
    try:
        first, last = pd.Timestamp(start), pd.Timestamp(end)
    except (TypeError, ValueError) as exc:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer {item!r}: dates must be year-month-day "
            f"texts ({exc})"
        ) from None
    if first.tzinfo is not None or last.tzinfo is not None:
        raise UnanswerableRequest(f"{item!r}: dates must not carry a time zone")
    first, last = first.normalize(), last.normalize()
    if last < first:
        raise UnanswerableRequest(f"{item!r}: the range ends ({end}) before it starts ({start})")
    return first, last + dt.timedelta(days=1)  # [first, end of last day)


def _field_result(name, item, universe):
    securities = _data.securities()
    column = _column(securities, item.name)
    if column is None:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer {item!r}: the securities table has no "
            f"field {item.name!r} (it has {list(securities.columns)})"
        )
    _check_params(item, ())
    rows = _security_rows(universe, securities)
    values = securities[column]
    frame = pd.DataFrame(
        {
            name: pd.Series(
                [float("nan") if r is None else values.iloc[r] for r in rows], dtype=values.dtype
            )
        },
    )
    frame.index = _index(universe)
    if item.drop_missing:
        frame = frame[frame[name].notna()]
    return frame


def _time_series_result(name, item, universe):
    _check_params(item, ("dates",))
    securities = _data.securities()
    prices = _data.prices()
    rows = _security_rows(universe, securities)
    ids, dates, values = [], [], []
    window = _day_bounds(item, item.params["dates"]) if "dates" in item.params else None
    for identifier, row in zip(universe, rows, strict=True):
        if row is None:
            ids.append(identifier)
            dates.append(pd.NaT)
            values.append(float("nan"))
            continue
        own = prices[prices["ID"] == securities["ID"].iloc[row]].sort_values("DATE", kind="stable")
        if window is None:
            own = own.tail(1)  # no dates: the latest price
        else:
            own = own[(own["DATE"] >= window[0]) & (own["DATE"] < window[1])]
        ids.extend([identifier] * len(own))
        dates.extend(own["DATE"])
        values.extend(own["PX_LAST"])
    frame = pd.DataFrame(
        {
            "DATE": pd.Series(dates, dtype="datetime64[ns]"),
            name: pd.Series(values, dtype="float64"),
        }
    )
    frame.index = _index(ids)
    if item.drop_missing:
        frame = frame[frame[name].notna()]
    return frame


def _calendar_result(name, item, universe, addcols):
    _check_params(item, ("dates", "subtype", "relevancy", "view"))
    params = item.params
    view = params.get("view", "extended")
    if view not in CALENDAR_VIEWS:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer {item!r}: view {view!r} "
            f"(it answers {sorted(CALENDAR_VIEWS)})"
        )
    relevancy = str(params.get("relevancy", "all")).lower()
    if relevancy != "all" and relevancy not in RELEVANCY_LEVELS:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer {item!r}: relevancy {relevancy!r} "
            f"(it answers 'all', {', '.join(map(repr, RELEVANCY_LEVELS))})"
        )
    subtype = str(params.get("subtype", "all")).lower()
    for col in addcols:
        if col not in CALENDAR_ADDCOLS:
            raise UnanswerableRequest(
                f"the offline bql service cannot add the column {col!r} to {item!r} "
                f"(it adds {sorted(CALENDAR_ADDCOLS)})"
            )

    all_events = _data.calendar()
    events = all_events
    keep = pd.Series(True, index=events.index)
    if "dates" in params:
        first, after_last = _day_bounds(item, params["dates"])
        released = events["RELEASE_DATE_TIME"]
        keep &= (released >= first) & (released < after_last)
    if subtype != "all":
        keep &= events["SUBTYPE"].str.lower() == subtype
    if relevancy != "all":
        level = events["RELEVANCY"].str.lower().map(RELEVANCY_LEVELS)
        keep &= level >= RELEVANCY_LEVELS[relevancy]
    if item.condition is not None:
        column = _column(events, item.condition.field)
        if column is None or column == "ID":
            raise UnanswerableRequest(
                f"the offline bql service cannot answer {item!r}: the calendar has no field "
                f"{item.condition.field!r}"
            )
        wanted = {v.lower() for v in item.condition.values}
        keep &= events[column].str.lower().isin(wanted)
    events = events[keep]

    # Row labels of the reference table in answer order; -1 (no such label)
    # gives the row of missing values of an unknown universe member.
    known = {i.lower() for i in all_events["ID"].dropna()}
    labels, ids = [], []
    for identifier in universe:
        if identifier.lower() not in known:
            ids.append(identifier)
            labels.append(-1)
            continue
        mine = events[events["ID"].str.lower() == identifier.lower()]
        mine = mine.sort_values("RELEASE_DATE_TIME", kind="stable")
        ids.extend([identifier] * len(mine))
        labels.extend(mine.index)
    columns = CALENDAR_VIEWS[view] + ["TICKER"] + [CALENDAR_ADDCOLS[c] for c in addcols]
    stacked = all_events.reset_index(drop=True).reindex(labels)[columns]
    stacked = stacked.rename(columns={"TICKER": name})
    stacked = stacked.rename(columns={CALENDAR_ADDCOLS[c]: c for c in addcols})
    stacked.index = _index(ids)
    if item.drop_missing:
        stacked = stacked[stacked[name].notna()]
    return stacked


def answer(request):
    """The response to a `Request`."""
    addcols = request.preferences.get("addcols", [])
    unknown_prefs = sorted(set(request.preferences) - {"addcols"})
    if unknown_prefs:
        raise UnanswerableRequest(
            f"the offline bql service cannot answer the preferences {unknown_prefs} "
            "(it answers 'addcols')"
        )
    if isinstance(addcols, str):
        addcols = [addcols]
    universe = _distinct(request.universe)
    results = []
    for name, item in request.items.items():
        if addcols and item.kind != "calendar":
            raise UnanswerableRequest(
                f"the offline bql service adds columns {list(addcols)} only to calendar items, "
                f"not to {item!r}"
            )
        if item.kind == "calendar":
            frame = _calendar_result(name, item, universe, list(addcols))
        elif item.kind == "time_series":
            frame = _time_series_result(name, item, universe)
        else:
            frame = _field_result(name, item, universe)
        results.append(Result(name, frame))
    return Response(results)


def answer_fields(fields, universe):
    """The response to a query text: one result per security field, named as written."""
    universe = _distinct(universe)
    results = []
    for field in fields:
        item = DataItem(field, {})
        if item.kind != "field":
            raise UnanswerableRequest(
                f"the offline bql service answers only security fields in query texts, "
                f"not {field!r}"
            )
        results.append(Result(field, _field_result(field, item, universe)))
    return Response(results)
