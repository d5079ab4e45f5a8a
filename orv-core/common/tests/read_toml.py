"""Prints a TOML file as JSON (key order kept), read with the standard tomllib."""
import json
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    print(json.dumps(tomllib.load(f)))
