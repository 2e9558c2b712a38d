"""Offline stand-in for the vendor's `bloomberg` namespace: only `bloomberg.bquant.intraday`."""
