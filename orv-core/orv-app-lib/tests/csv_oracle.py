"""Reads a CSV export with Python's csv module and prints its records as JSON."""
import csv
import json
import sys

with open(sys.argv[1], newline='') as f:
    data = f.read()
rows = list(csv.reader(data.splitlines(keepends=True)))
print(json.dumps({'rows': rows, 'crlf': '\r\n' in data, 'lines': data.count('\n')}))
