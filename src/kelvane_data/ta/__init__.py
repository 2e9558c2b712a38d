"""ta package: its modules load on their own first import."""
