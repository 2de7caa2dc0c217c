#!/usr/bin/env python3
"""Copies a compile database with each unity batch's entry replaced by one entry per source it
includes, each with the batch's command, so clang-tidy and the lint's unit lists see every source.
Usage: per-source-compile-db.py <compile_commands.json> <output compile_commands.json>"""
import json
import os
import re
import sys

BATCH = re.compile(r"/Unity/unity_[0-9]+_cxx\.cxx$")
INCLUDE = re.compile(r'^#include "(.+)"$', re.MULTILINE)


def entries(database):
    for entry in database:
        batch = entry["file"]
        if not BATCH.search(batch):
            yield entry
            continue
        with open(batch, encoding="utf-8") as f:
            sources = INCLUDE.findall(f.read())
        for source in sources:
            yield {"directory": entry["directory"], "command": entry["command"].replace(batch, source), "file": source}


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        database = json.load(f)
    # The layout CMake writes: the lint's unit lists read the "file" lines as they stand.
    rows = []
    for entry in entries(database):
        fields = ",\n".join(f"  {json.dumps(key)}: {json.dumps(entry[key])}" for key in ("directory", "command", "file"))
        rows.append("{\n" + fields + "\n}")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(rows) + "\n]\n")
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
