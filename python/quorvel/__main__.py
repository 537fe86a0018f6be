"""`python3 -m quorvel`: runs the built-in sample request and prints the result; with
arguments, the command line (`python3 -m quorvel batch ...`)."""
import json
import sys

if len(sys.argv) > 1:
    from quorvel.cli import main

    sys.exit(main(sys.argv[1:]))

from quorvel import cleanmain, info_str

info = json.loads(info_str)
result = cleanmain(info)
print(result)
