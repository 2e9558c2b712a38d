"""Reading the local 1-minute bars the offline intraday library answers from.

The reference-data folder is the one the offline query service uses (named by
KELVANE_OFFLINE_DATA); the bars live in its sub-folder bars/, listed by
bars/catalog.csv.  Everything is read again on every request, so tests and the
demo may point the library at another folder between requests.
"""

import os

import pandas as pd

DATA_ENV = "KELVANE_OFFLINE_DATA"
BARS_DIR = "bars"
CATALOG_FILE = "catalog.csv"
SECURITIES_FILE = "securities.csv"

CATALOG_COLUMNS = ["ID", "FILE", "PACKAGE", "FUTURE_ROOT", "YELLOW_KEY", "LAST_TRADE_DATE"]
SECURITY_COLUMNS = ["ID", "ID_BB_GLOBAL", "PARSEKYABLE_DES"]
BAR_COLUMNS = ["datetime", "open", "high", "low", "close", "volume"]
BAR_DTYPES = {
    "open": "float64",
    "high": "float64",
    "low": "float64",
    "close": "float64",
    "volume": "int64",
}


class OfflineDataError(RuntimeError):
    """The reference-data folder or its bars are missing, incomplete or malformed."""


def data_folder():
    folder = os.environ.get(DATA_ENV)
    if not folder:
        raise OfflineDataError(
            f"the offline intraday library needs reference data: set {DATA_ENV} to a folder "
            "holding securities.csv and bars/ (offline/make_reference_data.py writes one)"
        )
    if not os.path.isdir(folder):
        raise OfflineDataError(f"{DATA_ENV}={folder!r} is not a folder")
    return folder


def _read_text_table(path, required):
    if not os.path.exists(path):
        raise OfflineDataError(f"reference table {path!r} does not exist")
    # Every cell is text; only the empty cell is missing.
    table = pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])
    missing = [c for c in required if c not in table.columns]
    if missing:
        raise OfflineDataError(f"reference table {path!r} lacks the columns {missing}")
    return table


def catalog():
    """One row per security with bars: ID, FILE, PACKAGE and, for a futures
    contract, FUTURE_ROOT, YELLOW_KEY and LAST_TRADE_DATE (a Timestamp)."""
    path = os.path.join(data_folder(), BARS_DIR, CATALOG_FILE)
    table = _read_text_table(path, CATALOG_COLUMNS)
    table["LAST_TRADE_DATE"] = pd.to_datetime(table["LAST_TRADE_DATE"], format="%Y-%m-%d")
    return table


def securities():
    """The query service's securities table (ID, FIGI, parse key, ...)."""
    return _read_text_table(os.path.join(data_folder(), SECURITIES_FILE), SECURITY_COLUMNS)


def read_bars(file_name):
    """The bars of one file: "datetime" (UTC, datetime64[ns, UTC]) and OHLCV."""
    path = os.path.join(data_folder(), BARS_DIR, file_name)
    if not os.path.exists(path):
        raise OfflineDataError(f"bar file {path!r} (listed in {CATALOG_FILE}) does not exist")
    bars = pd.read_csv(path, dtype=BAR_DTYPES)
    if list(bars.columns) != BAR_COLUMNS:
        raise OfflineDataError(
            f"bar file {path!r} has the columns {list(bars.columns)}, expected {BAR_COLUMNS}"
        )
    stamps = pd.to_datetime(bars["datetime"], format="%Y-%m-%d %H:%M:%S")
    bars["datetime"] = stamps.astype("datetime64[ns]").dt.tz_localize("UTC")
    return bars
