"""Reads a TOML file with the standard library and prints it as sorted JSON."""
import json
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    print(json.dumps(tomllib.load(f), sort_keys=True))
