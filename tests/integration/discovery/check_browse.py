#!/usr/bin/env python3
"""Checks the output of `avahi-browse -rpt` against the expected service.

usage: check_browse.py OUTPUT_FILE present|absent INSTANCE [HOST ADDRESS PORT TXT_JSON]
Exit 0 when the output matches, 1 otherwise (with the reason on stderr).
"""
import json
import re
import sys


def unescape(text):
    # avahi-browse writes special characters of names as \DDD (decimal).
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def parse_txt(field):
    pairs = {}
    for item in re.findall(r'"((?:[^"\\]|\\.)*)"', field):
        key, _, value = unescape(item).partition("=")
        pairs[key] = value
    return pairs


def main():
    output_file, mode, instance = sys.argv[1:4]
    lines = open(output_file, encoding="utf-8", errors="replace").read().splitlines()
    seen = [l.split(";") for l in lines if l[:1] in "+="]
    ours = [f for f in seen if len(f) > 3 and unescape(f[3]) == instance]
    if mode == "absent":
        if ours:
            print("service still listed: %s" % ours, file=sys.stderr)
            return 1
        return 0
    host, address, port, txt_json = sys.argv[4:8]
    resolved = [f for f in ours if f[0] == "=" and len(f) >= 10]
    if not resolved:
        print("service not resolved yet; browse saw: %s" % lines, file=sys.stderr)
        return 1
    expected_txt = json.loads(txt_json)
    problems = []
    for f in resolved:
        got = {
            "type": f[4],
            "host": unescape(f[6]),
            "address": f[7],
            "port": f[8],
            "txt": parse_txt(";".join(f[9:])),
        }
        want = {"type": "_kelvaro._tcp", "host": host, "address": address, "port": port, "txt": expected_txt}
        if got == want:
            return 0
        problems.append(got)
    print("resolved service differs: want %s, got %s" % (want, problems), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
