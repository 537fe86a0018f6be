import importlib

import quorvel


def test_module_loads_with_config_on_path():
    assert importlib.import_module("config") is not None
    assert quorvel._core.__name__ == "quorvel._core"
