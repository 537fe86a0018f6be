import os
import sys

# The module imports `config` on load; the tests supply theirs.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
# devstack holds the stand-in servers the tests talk to over loopback.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "devstack"))
sys.path.insert(0, os.path.dirname(__file__))

# Fixtures that start the stand-ins, one module per stand-in.
pytest_plugins = ["fixtures_tds", "fixtures_plant"]
