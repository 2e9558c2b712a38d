"""The objects callers build before a request is executed: data items, field
conditions, date ranges, universes and requests.

They only record what was asked; nothing is looked up until the service
executes a request, so a request the service cannot answer fails there (and,
inside `execute_many`, goes to the error callback).
"""

from collections.abc import Iterable

TIME_SERIES_ITEMS = {"px_last"}
CALENDAR_ITEM = "calendar"


def _texts(values, what):
    """A list of texts from a text or an iterable of texts."""
    if isinstance(values, str):
        return [values]
    if not isinstance(values, Iterable):
        raise TypeError(f"{what} must be a text or a list of texts, got {type(values).__name__}")
    values = list(values)
    for value in values:
        if not isinstance(value, str):
            raise TypeError(f"{what} must hold texts only, got {value!r}")
    return values


class DateRange:
    """`bq.func.range(start, end)`: both days included."""

    def __init__(self, start, end):
        self.start = start
        self.end = end

    def __repr__(self):
        return f"range({self.start!s}, {self.end!s})"

    def __eq__(self, other):
        return isinstance(other, DateRange) and (self.start, self.end) == (other.start, other.end)

    __hash__ = None


class Universe:
    """`bq.univ.list(identifiers)`."""

    def __init__(self, identifiers):
        self.identifiers = _texts(identifiers, "bq.univ.list")

    def __repr__(self):
        return f"list({self.identifiers!r})"


class Condition:
    """`item["field"].in_(values)`: keeps the rows whose field is one of values."""

    def __init__(self, field, values):
        self.field = field
        self.values = values

    def __repr__(self):
        return f"{self.field}.in_({self.values!r})"


class FieldRef:
    """A field of a data item, `item["ticker"]`, on which conditions are built."""

    def __init__(self, item, field):
        self.item = item
        self.field = field

    def in_(self, values):
        return Condition(self.field, _texts(values, f"{self.field}.in_"))

    def __repr__(self):
        return f"{self.item.name}[{self.field!r}]"


class DataItem:
    """`bq.data.<name>(**params)`; `.droppe()` and `.matches(...)` return new items."""

    def __init__(self, name, params, drop_missing=False, condition=None):
        self.name = name
        self.params = dict(params)
        self.drop_missing = drop_missing
        self.condition = condition

    @property
    def kind(self):
        key = self.name.lower()
        if key in TIME_SERIES_ITEMS:
            return "time_series"
        if key == CALENDAR_ITEM:
            return "calendar"
        return "field"

    def droppe(self):
        return DataItem(self.name, self.params, True, self.condition)

    def __getitem__(self, field):
        if not isinstance(field, str):
            raise TypeError(f"a field name must be a text, got {field!r}")
        return FieldRef(self, field)

    def matches(self, condition):
        if not isinstance(condition, Condition):
            raise TypeError(
                f"{self.name}.matches expects a condition such as item['ticker'].in_([...]), "
                f"got {condition!r}"
            )
        return DataItem(self.name, self.params, self.drop_missing, condition)

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self.params.items())
        text = f"{self.name}({args})"
        if self.condition is not None:
            text += f".matches({self.condition!r})"
        if self.drop_missing:
            text += ".droppe()"
        return text


class Request:
    """`bql.Request(universe, items, preferences=None)`.

    `items` is one data item (its result is named after the item) or a
    dictionary from output name to data item.
    """

    def __init__(self, universe, items, preferences=None, with_params=None):
        if isinstance(universe, Universe):
            self.universe = list(universe.identifiers)
        else:
            self.universe = _texts(universe, "the request universe")
        if isinstance(items, DataItem):
            items = {items.name: items}
        if not isinstance(items, dict) or not items:
            raise TypeError(
                "bql.Request expects a data item or a non-empty dictionary of output name "
                f"to data item, got {items!r}"
            )
        for name, item in items.items():
            if not isinstance(name, str) or not isinstance(item, DataItem):
                raise TypeError(f"bql.Request: {name!r} must name a data item, got {item!r}")
        if preferences is not None and not isinstance(preferences, dict):
            raise TypeError(f"bql.Request preferences must be a dictionary, got {preferences!r}")
        if with_params is not None:
            raise ValueError("the offline bql service does not answer with_params")
        self.items = dict(items)
        self.preferences = dict(preferences or {})

    def __repr__(self):
        return (
            f"Request({self.universe!r}, {self.items!r}"
            + (f", preferences={self.preferences!r}" if self.preferences else "")
            + ")"
        )
