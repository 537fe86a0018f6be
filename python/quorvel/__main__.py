"""`python3 -m quorvel`: runs the built-in sample request and prints the result.

With arguments it is the `quorvel` command (`python3 -m quorvel --help`)."""
import sys

if len(sys.argv) > 1:
    from quorvel.cli import main

    sys.exit(main(sys.argv[1:]))

import json

from quorvel import _config, cleanmain, info_str

try:
    _config.require()
except ModuleNotFoundError as e:
    sys.exit(f"ModuleNotFoundError: {e}")
info = json.loads(info_str)
result = cleanmain(info)
print(result)
