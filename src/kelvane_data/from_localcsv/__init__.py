"""from_localcsv package: its modules load on their own first import."""
