"""Fixtures around the SQL Server stand-in (devstack/tds_server.py)."""
