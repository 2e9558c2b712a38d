"""Offline substitute for the intraday-bars library `bloomberg.bquant.intraday`.

It answers the calls kelvane_data makes of the library from local 1-minute bars:
`set_config({...})` with the keys "security_id_mapping", "futures_roll_factory"
and "enabled_packages"; `FuturesRollConfig(future_root, yellow_key, offset)`;
`FuturesRollFactory({name: FuturesRollConfig})`; and `get_bars(securities=...,
security_id_type=..., start=..., end=..., tz=..., downsample_freq=...)`.  Put
the folder holding the `bloomberg` package on sys.path and name the reference
data folder in KELVANE_OFFLINE_DATA (see offline/README.md).  Environments with
the real library never import this package.
"""

from ._bars import (
    COLUMNS,
    SECURITY_ID_TYPES,
    PackageNotEnabledError,
    UnresolvedSecurityError,
    get_bars,
)
from ._config import (
    CONFIG_KEYS,
    PACKAGES,
    FuturesRollConfig,
    FuturesRollFactory,
    NotConfiguredError,
    current_config,
    reset,
    set_config,
)
from ._data import DATA_ENV, OfflineDataError

__all__ = [
    "COLUMNS",
    "CONFIG_KEYS",
    "DATA_ENV",
    "PACKAGES",
    "SECURITY_ID_TYPES",
    "FuturesRollConfig",
    "FuturesRollFactory",
    "NotConfiguredError",
    "OfflineDataError",
    "PackageNotEnabledError",
    "UnresolvedSecurityError",
    "current_config",
    "get_bars",
    "reset",
    "set_config",
]

OFFLINE = True  # lets callers tell the substitute from the real library
