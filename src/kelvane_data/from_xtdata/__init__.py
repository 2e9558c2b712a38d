"""from_xtdata package: its modules load on their own first import."""
