#!/usr/bin/env python3
"""Splits a callgrind profile into the platform's calls and the service's own work.

    callgrind_split.py PROFILE

A platform call is a call from code outside platform_sim/ and platform_cf/ into one of the
platform's C entry points (AX*, CF*, _AX*, CG*); its inclusive instructions are the platform's
share. Everything else collected is the service's own work. Prints "total platform calls own".
"""
import re
import sys

ENTRY = re.compile(r"^_?(AX|CF|CG)[A-Za-z0-9_]*$")
PLATFORM_FILE = re.compile(r"/platform_(sim|cf)/")


def main(path):
    names = {"fn": {}, "fl": {}}
    function = None
    function_file = ""
    callee = None
    pending_call = False
    calls = 0
    platform = 0
    total = None
    file_of = {}

    def named(kind, rest):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", rest)
        if not m:
            return rest
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fl="):
                function_file = named("fl", line[3:])
            elif line.startswith(("fi=", "fe=")):
                named("fl", line[3:])
            elif line.startswith("fn="):
                function = named("fn", line[3:])
                file_of[function] = function_file
            elif line.startswith(("cfi=", "cfl=")):
                named("fl", line[4:])
            elif line.startswith("cfn="):
                callee = named("fn", line[4:])
            elif line.startswith("calls="):
                pending_call = True
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif pending_call and line and (line[0].isdigit() or line[0] in "+-*"):
                pending_call = False
                cost = int(line.split()[1]) if len(line.split()) > 1 else 0
                caller_is_platform = ENTRY.match(function or "") or PLATFORM_FILE.search(
                    file_of.get(function, ""))
                if ENTRY.match(callee or "") and not caller_is_platform:
                    platform += cost
                    calls += 1
    if total is None:
        sys.exit("no totals in " + path)
    print(total, platform, total - platform)


if __name__ == "__main__":
    main(sys.argv[1])
