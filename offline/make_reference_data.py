"""Writes a small, deterministic reference-data folder for the offline substitutes.

    python offline/make_reference_data.py FOLDER [FIRST_YEAR LAST_YEAR]

or, from Python (with offline/ on sys.path):

    from make_reference_data import write_reference_data, activate
    folder = write_reference_data("/tmp/refdata", years=(2023, 2024))
    activate(folder)           # sets KELVANE_OFFLINE_DATA, puts offline/ on sys.path

The folder holds securities.csv, prices.csv and calendar.csv for the query
service, and bars/ (1-minute bars of an equity index and of a future's
contracts over the first quarter of the last year) for the intraday library;
layouts in offline/README.md.  The same arguments always give the same files.
"""

import csv
import datetime as dt
import os
import random
import sys

import numpy as np
import pandas as pd
import pytz

DATA_ENV = "KELVANE_OFFLINE_DATA"
OFFLINE_DIR = os.path.dirname(os.path.abspath(__file__))

# ID, NAME, TICKER, EXCH_CODE, MARKET_SECTOR_DES, first price.  FIGIs are made
# up (BBG + nine digits, numbered in this order); an empty exchange code is
# missing, as it is for indices and currencies.
SECURITIES = [
    ("IBM US Equity", "International Business Machines Corp", "IBM", "US", "Equity", 140.0),
    ("AAPL US Equity", "Apple Inc", "AAPL", "US", "Equity", 130.0),
    ("MSFT US Equity", "Microsoft Corp", "MSFT", "US", "Equity", 240.0),
    ("NVDA US Equity", "NVIDIA Corp", "NVDA", "US", "Equity", 150.0),
    ("TSM US Equity", "Taiwan Semiconductor Manufacturing Co Ltd", "TSM", "US", "Equity", 75.0),
    ("AMZN US Equity", "Amazon.com Inc", "AMZN", "US", "Equity", 85.0),
    ("7203 JT Equity", "Toyota Motor Corp", "7203", "JT", "Equity", 1800.0),
    ("VOD LN Equity", "Vodafone Group PLC", "VOD", "LN", "Equity", 90.0),
    ("SPX Index", "S&P 500 INDEX", "SPX", "", "Index", 3800.0),
    ("NKY Index", "NIKKEI 225", "NKY", "", "Index", 26000.0),
    ("UKX Index", "FTSE 100 INDEX", "UKX", "", "Index", 7500.0),
    ("ES1 Index", "Generic 1st 'ES' Future", "ES1", "CME", "Index", 3850.0),
    ("ESH4 Index", "S&P500 EMINI FUT Mar24", "ESH4", "CME", "Index", 3900.0),
    ("ESM4 Index", "S&P500 EMINI FUT Jun24", "ESM4", "CME", "Index", 3930.0),
    ("TYH4 Comdty", "US 10YR NOTE (CBT)Mar24", "TYH4", "CBT", "Comdty", 112.0),
    ("JPY Curncy", "Japanese Yen Spot", "JPY", "", "Curncy", 131.0),
    ("EUR Curncy", "Euro Spot", "EUR", "", "Curncy", 1.07),
    ("GBP Curncy", "British Pound Spot", "GBP", "", "Curncy", 1.21),
    ("XYZ 1.5 01/01/30 Corp", "XYZ Corp 1.5 01/01/30", "XYZ", "", "Corp", 98.0),
]


def figi_of(position):
    """The made-up FIGI of the security at `position` of SECURITIES."""
    return f"BBG{position + 1:09d}"


# Calendar event series: universe ID, event ticker, event name, zone, local
# release time, subtype, relevancy, schedule, (level, step) of the values.
EVENTS = [
    (
        "US",
        "NFP TCH Index",
        "Change in Nonfarm Payrolls",
        "America/New_York",
        "08:30",
        "economic_release",
        "high",
        ("monthly", 4, 1),
        (200.0, 60.0),
    ),
    (
        "US",
        "CPI YOY Index",
        "CPI YoY",
        "America/New_York",
        "08:30",
        "economic_release",
        "high",
        ("monthly_day", 12),
        (3.5, 0.2),
    ),
    (
        "US",
        "INJCJC Index",
        "Initial Jobless Claims",
        "America/New_York",
        "08:30",
        "economic_release",
        "medium",
        ("weekly", 3),
        (220.0, 10.0),
    ),
    (
        "US",
        "CONSSENT Index",
        "U. of Mich. Sentiment",
        "America/New_York",
        "10:00",
        "economic_release",
        "low",
        ("monthly", 4, 2),
        (65.0, 3.0),
    ),
    (
        "US",
        "FDTR Index",
        "FOMC Rate Decision (Upper Bound)",
        "America/New_York",
        "14:00",
        "central_bank",
        "high",
        ("months", (1, 3, 5, 6, 7, 9, 11, 12), 2, 3),
        (5.5, 0.25),
    ),
    (
        "GB",
        "UKRPCJYR Index",
        "CPI YoY",
        "Europe/London",
        "07:00",
        "economic_release",
        "high",
        ("monthly", 2, 3),
        (4.0, 0.3),
    ),
    (
        "GB",
        "UKBRBASE Index",
        "Bank of England Bank Rate",
        "Europe/London",
        "12:00",
        "central_bank",
        "high",
        ("months", (2, 3, 5, 6, 8, 9, 11, 12), 3, 1),
        (5.25, 0.25),
    ),
    (
        "JP",
        "JGDPAGDP Index",
        "GDP Annualized SA QoQ",
        "Asia/Tokyo",
        "08:50",
        "economic_release",
        "medium",
        ("months", (2, 5, 8, 11), 0, 3),
        (1.0, 1.5),
    ),
    (
        "JP",
        "JNCPIYOY Index",
        "Natl CPI YoY",
        "Asia/Tokyo",
        "08:30",
        "economic_release",
        "medium",
        ("monthly", 4, 3),
        (2.8, 0.2),
    ),
    (
        "IN",
        "INFUTOT Index",
        "CPI YoY",
        "Asia/Kolkata",
        "17:30",
        "economic_release",
        "high",
        ("monthly_day", 12),
        (5.2, 0.4),
    ),
    (
        "IN",
        "RBIRRATE Index",
        "RBI Repurchase Rate",
        "Asia/Kolkata",
        "10:00",
        "central_bank",
        "high",
        ("months", (2, 4, 6, 8, 10, 12), 2, 2),
        (6.5, 0.25),
    ),
]


def _nth_weekday(year, month, weekday, n):
    """The n-th (1-based) weekday (Monday 0) of a month."""
    first = dt.date(year, month, 1)
    return first + dt.timedelta(days=(weekday - first.weekday()) % 7 + 7 * (n - 1))


def _next_weekday(day):
    while day.weekday() >= 5:
        day += dt.timedelta(days=1)
    return day


def _release_days(schedule, year):
    kind = schedule[0]
    if kind == "monthly":  # n-th given weekday of every month
        _, weekday, n = schedule
        return [_nth_weekday(year, m, weekday, n) for m in range(1, 13)]
    if kind == "monthly_day":  # a day of the month, moved to the next weekday
        return [_next_weekday(dt.date(year, m, schedule[1])) for m in range(1, 13)]
    if kind == "weekly":  # every given weekday
        day = _nth_weekday(year, 1, schedule[1], 1)
        days = []
        while day.year == year:
            days.append(day)
            day += dt.timedelta(days=7)
        return days
    if kind == "months":  # n-th given weekday of some months
        _, months, weekday, n = schedule
        return [_nth_weekday(year, m, weekday, n) for m in months]
    raise ValueError(f"unknown schedule {schedule!r}")


def utc_offset_text(zone, local):
    """The zone's offset at a local time as the calendar writes it: GMT-05:00."""
    offset = pytz.timezone(zone).localize(local).utcoffset()
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    return f"GMT{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _weekdays(years):
    day = dt.date(years[0], 1, 1)
    while day.year <= years[1]:
        if day.weekday() < 5:
            yield day
        day += dt.timedelta(days=1)


def write_reference_data(folder, years=(2023, 2024), actual_until=None):
    """Writes the three reference tables and the intraday bars into `folder`
    (created if needed).

    years: first and last calendar year of prices and events.
    actual_until: events released after this date have no actual value yet
    (nor a surprise); by default the last 20 days of the last year.
    Returns `folder`."""
    first_year, last_year = years
    if last_year < first_year:
        raise ValueError(f"years must be ascending, got {years!r}")
    if actual_until is None:
        actual_until = dt.date(last_year, 12, 11)
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20240601)

    with open(os.path.join(folder, "securities.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(
            [
                "ID",
                "ID_BB_GLOBAL",
                "NAME",
                "TICKER",
                "EXCH_CODE",
                "MARKET_SECTOR_DES",
                "PARSEKYABLE_DES",
            ]
        )
        for position, (ident, name, ticker, exch, sector, _) in enumerate(SECURITIES):
            out.writerow([ident, figi_of(position), name, ticker, exch, sector, ident])
        # Contracts of the bar future that SECURITIES lacks (other years than 2024).
        extra = [c for c in bar_contracts(last_year) if c[0] not in SECURITY_IDS]
        for position, (ident, name, _) in enumerate(extra, start=len(SECURITIES)):
            out.writerow([ident, figi_of(position), name, ident.split()[0], "CME", "Index", ident])

    with open(os.path.join(folder, "prices.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["ID", "DATE", "PX_LAST"])
        for ident, *_, price in SECURITIES:
            for day in _weekdays((first_year, last_year)):
                price *= 1.0 + rng.gauss(0.0003, 0.01)
                out.writerow([ident, day.isoformat(), f"{price:.4f}"])

    rows = []
    for year in range(first_year, last_year + 1):
        for uid, ticker, name, zone, at, subtype, relevancy, schedule, (level, step) in EVENTS:
            hour, minute = map(int, at.split(":"))
            for day in _release_days(schedule, year):
                local = dt.datetime(day.year, day.month, day.day, hour, minute)
                survey = round(level + rng.uniform(-step, step), 2)
                actual = round(survey + rng.uniform(-step, step) / 2, 2)
                released = day <= actual_until
                rows.append(
                    [
                        uid,
                        ticker,
                        name,
                        local.strftime("%Y-%m-%d %H:%M:%S"),
                        utc_offset_text(zone, local),
                        actual if released else "",
                        survey,
                        round(actual - survey, 2) if released else "",
                        subtype,
                        relevancy,
                    ]
                )
    rows.sort(key=lambda r: (r[0], r[3], r[1]))
    with open(os.path.join(folder, "calendar.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(
            [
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
        )
        out.writerows(rows)
    write_intraday_bars(folder, last_year, rows)
    return folder


# ---------------------------------------------------------------------------
# Intraday bars (bars/, read by the intraday substitute offline/bloomberg)
# ---------------------------------------------------------------------------
BARS_DIR = "bars"
BAR_ZONE = "America/New_York"
BAR_SESSION = (8, 0, 480)  # local open hour and minute, bars per day (08:00 to 16:00)
BAR_INDEX = "SPX Index"
BAR_FUTURE = ("ES", "Index")  # future root and yellow key of the contracts
BAR_PACKAGE = "equity"
# How an equity index answers a positive surprise of each US release.
RELEASE_RESPONSE = {
    "CPI YOY Index": -1.0,
    "NFP TCH Index": 1.0,
    "INJCJC Index": -1.0,
    "CONSSENT Index": 0.5,
    "FDTR Index": -1.0,
}
SECURITY_IDS = {s[0] for s in SECURITIES}


def bar_contracts(year):
    """(ID, name, last trade date) of the March and June contracts of the bar future;
    the last trade date is the third Friday of the contract month."""
    contracts = []
    for code, month, label in (("H", 3, "Mar"), ("M", 6, "Jun")):
        ident = f"{BAR_FUTURE[0]}{code}{year % 10} {BAR_FUTURE[1]}"
        name = f"S&P500 EMINI FUT {label}{year % 100:02d}"
        contracts.append((ident, name, _nth_weekday(year, month, 4, 3)))
    return contracts


def _bar_minutes(days):
    """UTC time stamps of every session minute of `days` (local session in BAR_ZONE)."""
    hour, minute, count = BAR_SESSION
    offsets = np.arange(count, dtype="int64")
    local = np.concatenate(
        [
            np.datetime64(dt.datetime(d.year, d.month, d.day, hour, minute), "m") + offsets
            for d in days
        ]
    )
    return pd.DatetimeIndex(local.astype("datetime64[ns]")).tz_localize(BAR_ZONE).tz_convert("UTC")


def _release_shocks(minutes, calendar_rows):
    """Per bar: the price jump and the volatility multiplier around US releases."""
    jump = np.zeros(len(minutes))
    boost = np.ones(len(minutes))
    steps = {e[1]: e[8][1] for e in EVENTS}
    for uid, ticker, _, local, offset, actual, _, surprise, *_ in calendar_rows:
        if uid != "US" or actual == "" or ticker not in RELEASE_RESPONSE:
            continue
        sign = -1 if offset[3] == "-" else 1
        hours, mins = int(offset[4:6]), int(offset[7:9])
        utc = pd.Timestamp(local) - dt.timedelta(minutes=sign * (60 * hours + mins))
        at = minutes.searchsorted(utc.tz_localize("UTC"))
        if at >= len(minutes) or minutes[at] != utc.tz_localize("UTC"):
            continue  # released outside the bar window
        jump[at] += 0.004 * RELEASE_RESPONSE[ticker] * float(surprise) / steps[ticker]
        tail = min(len(minutes) - at, 15)
        boost[at : at + tail] += 4.0 * np.exp(-np.arange(tail) / 4.0)
    return jump, boost


def _ohlcv(close, opens, rng, volume_level, boost):
    wiggle = np.abs(rng.normal(0.0, 0.0002, (2, len(close))))
    return {
        "open": opens,
        "high": np.maximum(opens, close) * (1.0 + wiggle[0]),
        "low": np.minimum(opens, close) * (1.0 - wiggle[1]),
        "close": close,
        "volume": np.round(volume_level * boost * rng.lognormal(0.0, 0.3, len(close))).astype(
            "int64"
        ),
    }


def _write_bars(path, minutes, columns, tick):
    stamps = minutes.tz_localize(None).astype("datetime64[s]").astype(str)
    prices = [
        (np.round(columns[n] / tick) * tick).tolist() for n in ("open", "high", "low", "close")
    ]
    with open(path, "w") as f:
        f.write("datetime,open,high,low,close,volume\n")
        f.writelines(
            f"{t[:10]} {t[11:]},{o:.2f},{h:.2f},{lo:.2f},{c:.2f},{v}\n"
            for t, o, h, lo, c, v in zip(stamps, *prices, columns["volume"].tolist(), strict=True)
        )


def write_intraday_bars(folder, year, calendar_rows):
    """Writes bars/: 1-minute bars of BAR_INDEX and of the March and June contracts
    of BAR_FUTURE over the weekdays of January to March of `year`, 08:00 to 16:00
    New York time, with price jumps and busier trading at the US releases of
    `calendar_rows`; and bars/catalog.csv, which names each file's security."""
    rng = np.random.default_rng(20240601)
    days = [d for d in _weekdays((year, year)) if d.month <= 3 and (d.month, d.day) != (1, 1)]
    minutes = _bar_minutes(days)
    jump, boost = _release_shocks(minutes, calendar_rows)

    # One index path: minute returns, an overnight gap at each open, release jumps.
    returns = rng.normal(0.0, 0.00025, len(minutes)) * boost + jump
    gaps = np.zeros(len(minutes))
    gaps[:: BAR_SESSION[2]] = rng.normal(0.0003, 0.004, len(days))
    level = 4700.0 * np.exp(np.cumsum(gaps + returns))
    opens = level / np.exp(returns)  # a bar opens where the last closed, after any gap
    index_bars = _ohlcv(level, opens, rng, 2000.0, boost)

    os.makedirs(os.path.join(folder, BARS_DIR), exist_ok=True)
    catalog = [["ID", "FILE", "PACKAGE", "FUTURE_ROOT", "YELLOW_KEY", "LAST_TRADE_DATE"]]
    index_file = BAR_INDEX.replace(" ", "_") + ".csv"
    _write_bars(os.path.join(folder, BARS_DIR, index_file), minutes, index_bars, 0.01)
    catalog.append([BAR_INDEX, index_file, BAR_PACKAGE, "", "", ""])

    # Contracts: the index times the carry to their last trade date (3.5% a
    # year), on the 0.25 tick; each trades until its last trade date, the June
    # contract from five weeks before the March one expires.
    contracts = bar_contracts(year)
    first_trade = [days[0], contracts[0][2] - dt.timedelta(weeks=5)]
    local_days = minutes.tz_convert(BAR_ZONE).normalize().tz_localize(None)
    for (ident, _, last_trade), first in zip(contracts, first_trade, strict=True):
        keep = (local_days >= pd.Timestamp(first)) & (local_days <= pd.Timestamp(last_trade))
        to_expiry = (pd.Timestamp(last_trade) - local_days[keep]).days.to_numpy()
        carry = np.exp(0.035 * (to_expiry + 1) / 365.0)
        bars = _ohlcv(level[keep] * carry, opens[keep] * carry, rng, 6000.0, boost[keep])
        name = ident.replace(" ", "_") + ".csv"
        _write_bars(os.path.join(folder, BARS_DIR, name), minutes[keep], bars, 0.25)
        catalog.append([ident, name, BAR_PACKAGE, *BAR_FUTURE, last_trade.isoformat()])

    with open(os.path.join(folder, BARS_DIR, "catalog.csv"), "w", newline="") as f:
        csv.writer(f).writerows(catalog)
    return os.path.join(folder, BARS_DIR)


def ensure_reference_data(folder, **kwargs):
    """Writes the tables unless `folder` already holds all of them; returns `folder`."""
    names = ("securities.csv", "prices.csv", "calendar.csv", os.path.join("bars", "catalog.csv"))
    if not all(os.path.exists(os.path.join(folder, n)) for n in names):
        write_reference_data(folder, **kwargs)
    return folder


def activate(folder):
    """Makes `import bql` find the substitute and points it at `folder`."""
    if OFFLINE_DIR not in sys.path:
        sys.path.insert(0, OFFLINE_DIR)
    os.environ[DATA_ENV] = os.path.abspath(folder)
    return folder


if __name__ == "__main__":
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    span = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) == 4 else (2023, 2024)
    print(write_reference_data(sys.argv[1], years=span))
