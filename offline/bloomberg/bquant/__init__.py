"""Offline stand-in for `bloomberg.bquant`: only the intraday-bars library `intraday`."""
