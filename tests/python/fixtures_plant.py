"""Fixtures around the plant-service stand-in (devstack/plant_server.py)."""
