"""Reading the local reference data the offline service answers from.

The folder is named by the environment variable KELVANE_OFFLINE_DATA and is
read again on every request (the tables are small), so tests and the demo can
point the service at another folder, or rewrite a table, between requests.
"""

import os

import pandas as pd

DATA_ENV = "KELVANE_OFFLINE_DATA"

SECURITIES_FILE = "securities.csv"
PRICES_FILE = "prices.csv"
CALENDAR_FILE = "calendar.csv"

# Column layouts of the three tables (header names, case as written here).
SECURITY_COLUMNS = [
    "ID",
    "ID_BB_GLOBAL",
    "NAME",
    "TICKER",
    "EXCH_CODE",
    "MARKET_SECTOR_DES",
    "PARSEKYABLE_DES",
]
PRICE_COLUMNS = ["ID", "DATE", "PX_LAST"]
CALENDAR_COLUMNS = [
    "ID",
    "TICKER",
    "EVENT_NAME",
    "RELEASE_DATE_TIME",
    "TIMEZONE",
    "ACTUAL",
    "SURVEY",
    "SURPRISE",
    "SUBTYPE",
    "RELEVANCY",
]


class OfflineDataError(RuntimeError):
    """The reference data folder is missing, incomplete or malformed."""


def data_folder():
    folder = os.environ.get(DATA_ENV)
    if not folder:
        raise OfflineDataError(
            f"the offline bql service needs reference data: set {DATA_ENV} to a folder "
            "holding securities.csv, prices.csv and calendar.csv "
            "(offline/make_reference_data.py writes one)"
        )
    if not os.path.isdir(folder):
        raise OfflineDataError(f"{DATA_ENV}={folder!r} is not a folder")
    return folder


def _read(name, required, text_columns=(), date_columns=(), number_columns=()):
    path = os.path.join(data_folder(), name)
    if not os.path.exists(path):
        raise OfflineDataError(f"reference table {path!r} does not exist")
    dtypes = {c: str for c in text_columns}
    # Only the empty cell is missing: texts such as "NA" stay texts.
    table = pd.read_csv(path, dtype=dtypes, keep_default_na=False, na_values=[""])
    missing = [c for c in required if c not in table.columns]
    if missing:
        raise OfflineDataError(f"reference table {path!r} lacks the columns {missing}")
    for column in date_columns:
        table[column] = pd.to_datetime(table[column], format="ISO8601").astype("datetime64[ns]")
    for column in number_columns:
        table[column] = pd.to_numeric(table[column]).astype("float64")
    return table


def securities():
    """One row per security; every column is text (missing where empty)."""
    path = os.path.join(data_folder(), SECURITIES_FILE)
    header = pd.read_csv(path, nrows=0).columns if os.path.exists(path) else SECURITY_COLUMNS
    return _read(SECURITIES_FILE, SECURITY_COLUMNS, text_columns=list(header))


def prices():
    return _read(
        PRICES_FILE,
        PRICE_COLUMNS,
        text_columns=["ID"],
        date_columns=["DATE"],
        number_columns=["PX_LAST"],
    )


def calendar():
    return _read(
        CALENDAR_FILE,
        CALENDAR_COLUMNS,
        text_columns=["ID", "TICKER", "EVENT_NAME", "TIMEZONE", "SUBTYPE", "RELEVANCY"],
        date_columns=["RELEASE_DATE_TIME"],
        number_columns=["ACTUAL", "SURVEY", "SURPRISE"],
    )
