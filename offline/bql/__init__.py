"""Offline substitute for the BQL query-service library `bql`.

It answers, from local reference tables, the calls kelvane_data makes of the
query service: data items through `bq.data`, `bq.func.range`, `bq.univ.list`,
`bql.Request`, `bq.execute` (of a request or of a query text such as
get(ID_BB_GLOBAL) for(['IBM US Equity'])) and `bq.execute_many`.  Put the
folder holding this package on sys.path and name the reference data folder in
the environment variable KELVANE_OFFLINE_DATA (see offline/README.md).
Environments with the real library never import this package.
"""

from . import _data, _engine, _query
from ._data import DATA_ENV, OfflineDataError
from ._engine import Response, Result, UnanswerableRequest
from ._model import Condition, DataItem, DateRange, FieldRef, Request, Universe

__all__ = [
    "DATA_ENV",
    "Condition",
    "DataItem",
    "DateRange",
    "FieldRef",
    "OfflineDataError",
    "Request",
    "Response",
    "Result",
    "Service",
    "UnanswerableRequest",
]

OFFLINE = True  # lets callers tell the substitute from the real library


class _DataItems:
    """`bq.data.<name>(...)`: px_last, calendar, and any security field by name."""

    _fixed = {"px_last", "calendar"} | {c.lower() for c in _data.SECURITY_COLUMNS if c != "ID"}

    def _known(self):
        known = set(self._fixed)
        try:
            known |= {c.lower() for c in _data.securities().columns if c != "ID"}
        except (OfflineDataError, OSError):
            pass  # no data folder yet: the fixed fields are still known
        return known

    def __getattr__(self, name):
        if name.startswith("__") or name.lower() not in self._known():
            raise AttributeError(
                f"the offline bql service has no data item {name!r} "
                f"(it has {sorted(self._known())})"
            )

        def make_item(**params):
            return DataItem(name, params)

        make_item.__name__ = name
        return make_item


class _Functions:
    @staticmethod
    def range(start, end):
        return DateRange(start, end)


class _Universes:
    @staticmethod
    def list(identifiers):
        return Universe(identifiers)


class Service:
    """`bql.Service()`: holds no data; every request reads the reference folder."""

    def __init__(self):
        self.data = _DataItems()
        self.func = _Functions()
        self.univ = _Universes()

    def execute(self, request):
        """Executes a `Request`, or a query text get(FIELD, ...) for([...])."""
        if isinstance(request, str):
            fields, universe = _query.parse(request)
            return _engine.answer_fields(fields, universe)
        if isinstance(request, Request):
            return _engine.answer(request)
        raise TypeError(f"bq.execute takes a bql.Request or a query text, got {request!r}")

    def execute_many(self, requests, on_request_error=None):
        """Yields the response of each request in order.

        A request that fails is handed to `on_request_error(request, error)` and
        the batch goes on; without a callback the error is raised."""
        for request in list(requests):
            try:
                response = self.execute(request)
            except Exception as error:
                if on_request_error is None:
                    raise
                on_request_error(request, error)
                continue
            yield response

    def __repr__(self):
        return "<offline bql Service>"
