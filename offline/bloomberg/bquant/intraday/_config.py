"""The library's configuration: custom identifiers, futures rolls, enabled packages."""

import dataclasses
import datetime as dt
import threading

import pandas as pd
from pandas.tseries.offsets import BaseOffset

PACKAGES = ("equity", "macro", "fixed-income")
CONFIG_KEYS = ("security_id_mapping", "futures_roll_factory", "enabled_packages")


class NotConfiguredError(RuntimeError):
    """get_bars was called before set_config."""


@dataclasses.dataclass(frozen=True)
class FuturesRollConfig:
    """How one continuous future rolls: the contracts of `future_root` with the
    yellow key `yellow_key`, each held until `offset` before its last trade date
    (from 00:00 UTC of that day on, the next contract is in effect)."""

    future_root: str
    yellow_key: str
    offset: object  # a pandas DateOffset (DateOffset(5): five days) or a timedelta

    def __post_init__(self):
        for name in ("future_root", "yellow_key"):
            value = getattr(self, name)
            if not isinstance(value, str) or not value.strip():
                raise TypeError(
                    f"FuturesRollConfig: {name} must be a non-empty text, got {value!r}"
                )
        if not isinstance(self.offset, (BaseOffset, dt.timedelta)):
            raise TypeError(
                "FuturesRollConfig: offset must be a pandas DateOffset or a timedelta, "
                f"got {type(self.offset).__name__}"
            )


class FuturesRollFactory:
    """The continuous futures a caller may ask get_bars for, by the caller's own
    names: a dictionary from name to FuturesRollConfig (copied)."""

    def __init__(self, roll_configs):
        if not isinstance(roll_configs, dict):
            raise TypeError(
                "FuturesRollFactory takes a dict of name -> FuturesRollConfig, "
                f"got {type(roll_configs).__name__}"
            )
        for name, config in roll_configs.items():
            if not isinstance(name, str):
                raise TypeError(f"FuturesRollFactory: the name {name!r} is not a text")
            if not isinstance(config, FuturesRollConfig):
                raise TypeError(
                    f"FuturesRollFactory: {name!r} maps to {type(config).__name__}, "
                    "expected a FuturesRollConfig"
                )
        self._configs = dict(roll_configs)

    @property
    def roll_configs(self):
        """A copy of the dictionary the factory was built from."""
        return dict(self._configs)

    def __contains__(self, name):
        return name in self._configs

    def __getitem__(self, name):
        return self._configs[name]

    def __len__(self):
        return len(self._configs)

    def keys(self):
        return list(self._configs)

    def __eq__(self, other):
        if not isinstance(other, FuturesRollFactory):
            return NotImplemented
        return self._configs == other._configs

    __hash__ = None

    def __repr__(self):
        return f"FuturesRollFactory({self._configs!r})"


@dataclasses.dataclass(frozen=True)
class Settings:
    """A checked configuration; `given` is a shallow copy of the dictionary set."""

    given: dict
    custom_to_figi: dict  # custom identifier -> FIGI (maybe with a pricing-source suffix)
    roll_factory: object  # FuturesRollFactory or None
    packages: tuple


_lock = threading.Lock()
_settings = None


def _check_mapping(table):
    if not isinstance(table, pd.DataFrame):
        raise TypeError(
            "set_config: 'security_id_mapping' must be a DataFrame with the columns "
            f"'custom' and 'figi', got {type(table).__name__}"
        )
    missing = [c for c in ("custom", "figi") if c not in table.columns]
    if missing:
        raise ValueError(
            f"set_config: 'security_id_mapping' lacks the columns {missing} "
            f"(it has {list(table.columns)})"
        )
    mapping = {}
    for custom, figi in zip(table["custom"].tolist(), table["figi"].tolist(), strict=True):
        if not isinstance(custom, str) or not isinstance(figi, str):
            raise TypeError(
                "set_config: 'security_id_mapping' must hold texts in 'custom' and 'figi', "
                f"got {custom!r} -> {figi!r}"
            )
        if custom in mapping:
            raise ValueError(
                f"set_config: the custom identifier {custom!r} appears more than once in "
                "'security_id_mapping'"
            )
        mapping[custom] = figi
    return mapping


def _check_packages(packages):
    if not isinstance(packages, (list, tuple)) or not all(isinstance(p, str) for p in packages):
        raise TypeError(f"set_config: 'enabled_packages' must be a list of texts, got {packages!r}")
    unknown = [p for p in packages if p not in PACKAGES]
    if unknown:
        raise ValueError(
            f"set_config: unknown packages {unknown} in 'enabled_packages' "
            f"(the packages are {list(PACKAGES)})"
        )
    return tuple(packages)


def set_config(config):
    """Sets the configuration used by every later get_bars call.

    `config` is a dictionary with any of the keys "security_id_mapping" (a table
    with the columns "custom" and "figi"), "futures_roll_factory" (a
    FuturesRollFactory) and "enabled_packages" (a list of package names; every
    package when absent).  A key left out clears that part of an earlier
    configuration."""
    if not isinstance(config, dict):
        raise TypeError(f"set_config takes a dict, got {type(config).__name__}")
    unknown = [k for k in config if k not in CONFIG_KEYS]
    if unknown:
        raise ValueError(f"set_config: unknown keys {unknown} (it accepts {list(CONFIG_KEYS)})")
    mapping = {}
    if "security_id_mapping" in config:
        mapping = _check_mapping(config["security_id_mapping"])
    factory = config.get("futures_roll_factory")
    if "futures_roll_factory" in config and not isinstance(factory, FuturesRollFactory):
        raise TypeError(
            "set_config: 'futures_roll_factory' must be a FuturesRollFactory, "
            f"got {type(factory).__name__}"
        )
    packages = _check_packages(config.get("enabled_packages", list(PACKAGES)))
    clash = sorted(set(mapping) & set(factory.keys() if factory else ()))
    if clash:
        raise ValueError(f"set_config: {clash} name both a custom security and a continuous future")
    settings = Settings(dict(config), mapping, factory, packages)
    global _settings
    with _lock:
        _settings = settings


def current():
    """The settings in effect; NotConfiguredError before the first set_config."""
    with _lock:
        settings = _settings
    if settings is None:
        raise NotConfiguredError(
            "the intraday library is not configured: call set_config({...}) before get_bars"
        )
    return settings


def current_config():
    """The dictionary handed to the last set_config (a shallow copy: same values),
    or None before the first one."""
    with _lock:
        settings = _settings
    return None if settings is None else dict(settings.given)


def reset():
    """Forgets the configuration (as in a fresh process)."""
    global _settings
    with _lock:
        _settings = None
