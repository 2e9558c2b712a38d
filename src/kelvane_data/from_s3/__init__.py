"""from_s3 package: its modules load on their own first import."""
