#!/usr/bin/env python3
"""Reads a Prometheus text exposition with the Prometheus client library's own
parser and prints its families as JSON: {"name": {"type": ..., "samples":
[[sample name, {labels}, value], ...]}}. Exits 1 when the text does not parse."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = {
            "type": family.type,
            "samples": [[s.name, s.labels, None if math.isnan(s.value) else s.value]
                        for s in family.samples],
        }
    json.dump(families, sys.stdout)


if __name__ == "__main__":
    try:
        main()
    except ValueError as e:
        print(f"not a valid exposition: {e}", file=sys.stderr)
        sys.exit(1)
