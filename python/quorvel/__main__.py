"""`python3 -m quorvel`: runs the built-in sample request and prints the result.

With arguments it is the `quorvel` command (`python3 -m quorvel --help`)."""
import sys

if len(sys.argv) > 1:
    from quorvel.cli import main

    sys.exit(main(sys.argv[1:]))

import json

from quorvel import cleanmain, info_str

info = json.loads(info_str)
result = cleanmain(info)
print(result)
