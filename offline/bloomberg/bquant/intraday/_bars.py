"""get_bars: resolving identifiers and cutting the local bars to a request."""

import datetime as dt

import pandas as pd
import pytz

from . import _config, _data

SECURITY_ID_TYPES = ("custom", "parsekey", "figi")
COLUMNS = ["datetime", "security", "key", "open", "high", "low", "close", "volume"]


class UnresolvedSecurityError(LookupError):
    """An identifier the configuration or the local data cannot turn into bars."""


class PackageNotEnabledError(LookupError):
    """The bars asked for belong to a package the configuration did not enable."""


class _Reference:
    """The catalog and securities tables of one request, with look-ups."""

    def __init__(self):
        self.catalog = _data.catalog()
        securities = _data.securities()
        self._by_figi = {}
        self._by_key = {}
        for ident, figi, parsekey in zip(
            securities["ID"], securities["ID_BB_GLOBAL"], securities["PARSEKYABLE_DES"], strict=True
        ):
            if isinstance(figi, str):
                self._by_figi[figi.lower()] = (ident, figi)
            for text in (parsekey, ident):
                if isinstance(text, str) and isinstance(figi, str):
                    self._by_key.setdefault(text.lower(), (ident, figi))
        self._figi_of_id = {ident: figi for ident, figi in self._by_figi.values()}
        self._files = {}

    def by_figi(self, figi):
        # A pricing-source suffix (BBG000000009.BGN) does not change the bars.
        return self._by_figi.get(figi.split(".", 1)[0].lower())

    def by_parsekey(self, parsekey):
        return self._by_key.get(parsekey.lower())

    def figi_of(self, ident):
        return self._figi_of_id.get(ident)

    def catalog_row(self, ident):
        rows = self.catalog[self.catalog["ID"] == ident]
        return None if rows.empty else rows.iloc[0]

    def with_bars(self):
        return self.catalog["ID"].tolist()

    def bars(self, file_name):
        if file_name not in self._files:  # each file read once per request
            self._files[file_name] = _data.read_bars(file_name)
        return self._files[file_name]


def _zone(tz):
    if tz is None:
        return pytz.utc
    if isinstance(tz, dt.tzinfo):
        return tz
    if isinstance(tz, str):
        try:
            return pytz.timezone(tz)
        except pytz.UnknownTimeZoneError:
            raise ValueError(f"get_bars: unknown time zone tz={tz!r}") from None
    raise TypeError(f"get_bars: tz must be None, a zone name or a tzinfo, got {tz!r}")


def _bound(value, zone, name):
    """A range bound as a UTC Timestamp; a naive value is read in `zone`."""
    if not isinstance(value, (str, dt.date, pd.Timestamp)):
        raise TypeError(f"get_bars: {name} must be a date text or a datetime, got {value!r}")
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"get_bars: {name}={value!r} is not a date ({exc})") from None
    if stamp is pd.NaT:
        raise ValueError(f"get_bars: {name}={value!r} is not a date")
    stamp = stamp.tz_localize(zone) if stamp.tzinfo is None else stamp
    return stamp.tz_convert("UTC")


def _frequency(downsample_freq):
    if downsample_freq is None:
        return None
    try:
        offset = pd.tseries.frequencies.to_offset(downsample_freq)
    except (TypeError, ValueError):
        raise ValueError(
            f"get_bars: downsample_freq={downsample_freq!r} is not a pandas frequency "
            "(for example '5min', '1h')"
        ) from None
    return offset


def _single(reference, key, found, how):
    """The one bar series of a security found as (ID, FIGI)."""
    if found is None:
        raise UnresolvedSecurityError(f"get_bars: cannot resolve {key!r}: {how}")
    ident, figi = found
    row = reference.catalog_row(ident)
    if row is None:
        raise UnresolvedSecurityError(
            f"get_bars: no intraday bars for {key!r} ({ident}, {figi}); the local data has "
            f"bars for {reference.with_bars()}"
        )
    return [(figi, row, None, None)]


def _continuous(reference, key, roll):
    """The contracts of a continuous future, each with the UTC span it is in effect."""
    catalog = reference.catalog
    root = catalog["FUTURE_ROOT"].str.lower() == roll.future_root.lower()
    yellow = catalog["YELLOW_KEY"].str.lower() == roll.yellow_key.lower()
    contracts = catalog[root & yellow].sort_values("LAST_TRADE_DATE")
    if contracts.empty:
        futures = catalog.dropna(subset=["FUTURE_ROOT"])
        known = sorted(set(futures["FUTURE_ROOT"] + " " + futures["YELLOW_KEY"]))
        raise UnresolvedSecurityError(
            f"get_bars: no contracts of the future {roll.future_root} {roll.yellow_key} "
            f"(continuous future {key!r}) in the local data; it has {known}"
        )
    rolls = []
    for _, row in contracts.iterrows():
        last_trade = row["LAST_TRADE_DATE"].tz_localize("UTC")
        roll_at = last_trade - roll.offset
        if roll_at > last_trade:
            raise ValueError(
                f"get_bars: the roll offset {roll.offset!r} of {key!r} rolls {row['ID']} after "
                f"its last trade date {last_trade.date()}"
            )
        rolls.append(roll_at)
    segments = []
    for position, (_, row) in enumerate(contracts.iterrows()):
        start = rolls[position - 1] if position else None
        end = rolls[position] if position < len(rolls) - 1 else None
        figi = reference.figi_of(row["ID"])
        if figi is None:
            raise _data.OfflineDataError(f"the contract {row['ID']} is not in securities.csv")
        segments.append((figi, row, start, end))
    return segments


def _resolve(reference, settings, key, security_id_type):
    """(FIGI, catalog row, from, until) of each piece of the series of `key`."""
    if not isinstance(key, str):
        raise TypeError(f"get_bars: securities must be texts, got {key!r}")
    factory = settings.roll_factory
    if factory is not None and key in factory:
        segments = _continuous(reference, key, factory[key])
    elif security_id_type == "custom":
        if key not in settings.custom_to_figi:
            futures = factory.keys() if factory is not None else []
            raise UnresolvedSecurityError(
                f"get_bars: cannot resolve {key!r}: it is neither a custom identifier of the "
                f"configured 'security_id_mapping' {sorted(settings.custom_to_figi)} nor a "
                f"continuous future of the 'futures_roll_factory' {futures}"
            )
        figi = settings.custom_to_figi[key]
        segments = _single(reference, key, reference.by_figi(figi), f"its FIGI {figi!r} is unknown")
    elif security_id_type == "parsekey":
        segments = _single(
            reference, key, reference.by_parsekey(key), "no security has this parse key"
        )
    else:
        segments = _single(reference, key, reference.by_figi(key), "unknown FIGI")
    for _, row, _, _ in segments:
        if row["PACKAGE"] not in settings.packages:
            raise PackageNotEnabledError(
                f"get_bars: the bars of {key!r} ({row['ID']}) belong to the package "
                f"{row['PACKAGE']!r}, which is not enabled "
                f"(enabled_packages: {list(settings.packages)})"
            )
    return segments


def _downsample(frame, freq):
    parts = []
    # One group per requested key and contract: a bin never mixes two contracts.
    for _, group in frame.groupby(["key", "security"], sort=False):
        bins = group.set_index("datetime").resample(freq, label="left", closed="left")
        part = pd.DataFrame(
            {
                "open": bins["open"].first(),
                "high": bins["high"].max(),
                "low": bins["low"].min(),
                "close": bins["close"].last(),
                "volume": bins["volume"].sum(),
            }
        )
        part = part[part["open"].notna()].reset_index()  # bins without bars go
        part.insert(1, "security", group["security"].iloc[0])
        part.insert(2, "key", group["key"].iloc[0])
        parts.append(part)
    return pd.concat(parts, ignore_index=True) if parts else frame


def _empty(zone):
    return pd.DataFrame(
        {
            "datetime": pd.Series([], dtype="datetime64[ns, UTC]").dt.tz_convert(zone),
            "security": pd.Series([], dtype=str),
            "key": pd.Series([], dtype=str),
            **{c: pd.Series([], dtype=t) for c, t in _data.BAR_DTYPES.items()},
        }
    )


def get_bars(*, securities, security_id_type, start, end, tz=None, downsample_freq=None):
    """1-minute bars (or bars of `downsample_freq`) of every listed security, in one table.

    securities: identifiers of the kind `security_id_type` ("custom": names of the
    configured 'security_id_mapping'; "parsekey"; "figi"), or names of continuous
    futures of the configured 'futures_roll_factory' (whatever the kind).
    start, end: the range, both ends included; a naive value is read in `tz`.
    tz: zone of the "datetime" column (UTC when None).
    Columns: "datetime", "security" (the FIGI of the bar's security; for a
    continuous future, of the contract in effect), "key" (the identifier as
    requested), "open", "high", "low", "close", "volume"; rows by requested
    identifier, then time."""
    settings = _config.current()
    if not isinstance(securities, (list, tuple)):
        raise TypeError(f"get_bars: securities must be a list of texts, got {securities!r}")
    if security_id_type not in SECURITY_ID_TYPES:
        raise ValueError(
            f"get_bars: unknown security_id_type {security_id_type!r} "
            f"(it accepts {list(SECURITY_ID_TYPES)})"
        )
    zone = _zone(tz)
    first, last = _bound(start, zone, "start"), _bound(end, zone, "end")
    if last < first:
        raise ValueError(f"get_bars: the range ends ({end!r}) before it starts ({start!r})")
    freq = _frequency(downsample_freq)

    reference = _Reference() if securities else None
    pieces = []
    for key in dict.fromkeys(securities):  # one block per distinct identifier
        for figi, row, since, until in _resolve(reference, settings, key, security_id_type):
            bars = reference.bars(row["FILE"])
            stamps = bars["datetime"]
            keep = (stamps >= first) & (stamps <= last)
            if since is not None:
                keep &= stamps >= since
            if until is not None:
                keep &= stamps < until
            piece = bars[keep].copy()
            piece.insert(1, "security", figi)
            piece.insert(2, "key", key)
            pieces.append(piece)
    if not pieces or all(p.empty for p in pieces):
        return _empty(zone)
    frame = pd.concat(pieces, ignore_index=True)
    frame["datetime"] = frame["datetime"].dt.tz_convert(zone)
    if freq is not None:
        frame = _downsample(frame, freq)
    return frame[COLUMNS]
