# The module imports `config` on load; the tests supply theirs (tests/python/support, on the
# path by pyproject.toml's pytest settings, as are devstack/ and this folder).

# Fixtures that start the stand-ins, one module per stand-in.
pytest_plugins = ["fixtures_tds", "fixtures_plant"]
