"""`python3 -m quorvel`: runs the built-in sample request and prints the result."""
import json

from quorvel import cleanmain, info_str

info = json.loads(info_str)
result = cleanmain(info)
print(result)
