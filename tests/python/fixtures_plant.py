"""Fixtures around the plant-service stand-in (devstack/plant_server.py)."""
import pytest

from plant_server import PlantServer


@pytest.fixture(scope="session")
def _plant_server_process():
    with PlantServer() as server:
        yield server


@pytest.fixture
def plant_server(_plant_server_process):
    """The running stand-in, with normal answers and an empty request log."""
    _plant_server_process.reset()
    yield _plant_server_process
    _plant_server_process.reset()


@pytest.fixture
def clean_service(plant_server, monkeypatch):
    """The stand-in, with config._CLEAN_IP pointing at it for the test."""
    import config

    monkeypatch.setattr(config, "_CLEAN_IP", plant_server.address)
    return plant_server
