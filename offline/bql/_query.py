"""Query texts of the form get(FIELD, FIELD, ...) for(['ID', 'ID', ...])."""

import ast
import re

from ._engine import UnanswerableRequest

_QUERY = re.compile(r"^\s*get\s*\((?P<fields>.*?)\)\s*for\s*\((?P<universe>.*)\)\s*$", re.DOTALL)
_FIELD = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\(\s*\))?$")


def parse(text):
    """The field names and the universe of a query text."""
    match = _QUERY.match(text)
    if not match:
        raise UnanswerableRequest(
            f"the offline bql service cannot read the query text {text!r}: it answers "
            "get(FIELD, ...) for(['ID', ...])"
        )
    fields = [f.strip() for f in match["fields"].split(",")]
    for field in fields:
        if not _FIELD.match(field):
            raise UnanswerableRequest(
                f"the offline bql service cannot answer {field!r} in the query text {text!r}: "
                "it answers plain field names such as ID_BB_GLOBAL or TICKER"
            )
    fields = [f.split("(")[0].strip() for f in fields]
    try:
        universe = ast.literal_eval(match["universe"].strip())
    except (ValueError, SyntaxError):
        raise UnanswerableRequest(
            f"the offline bql service cannot read the universe {match['universe']!r} of the "
            f"query text {text!r}: it answers a list of quoted identifiers"
        ) from None
    if isinstance(universe, str):
        universe = [universe]
    if not isinstance(universe, (list, tuple)) or not all(isinstance(u, str) for u in universe):
        raise UnanswerableRequest(
            f"the universe of the query text {text!r} must be a list of quoted identifiers"
        )
    return fields, list(universe)
