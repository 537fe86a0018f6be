import importlib

import quorvel


def test_module_loads_with_config_on_path():
    assert importlib.import_module("config") is not None
    assert quorvel._core.__name__ == "quorvel._core"


def test_version_is_the_packages_own():
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    declared = re.search(r'^version = "([^"]+)"', text, re.M).group(1)
    assert quorvel.__version__ == declared
    assert quorvel._core.__version__ == declared
