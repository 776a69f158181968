#!/usr/bin/env python3
"""Two builds of axline side by side on one running application: the time of one inspect.

Run on a private desktop (scripts/linux-stack). For each application: start it once, then
ROUNDS sessions of each build, alternated (A first in even rounds, B first in odd ones); each
session answers a first snapshot, a later one, then READS inspects of the deepest node at
depth 8 or less, timed from writing the request to reading the answer line. Prints, per build,
the median over the sessions of each session's median.

  linux_reread_latency.py A B BASELINE FIXTURE [--apps a,b] [--rounds N] [--reads N]
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_bench  # noqa: E402
import linux_costs  # noqa: E402


def session(axline, pid, xid, reads):
    s = linux_costs.Session(axline, pid, xid)
    try:
        nodes = s.ask({"op": "snapshot"})["nodes"]
        s.ask({"op": "snapshot"})
        at, node = linux_costs.deepest(nodes)
        handle = node["handle"]
        spent = []
        for _ in range(reads):
            begin = time.perf_counter()
            s.ask({"op": "inspect", "handle": handle})
            spent.append((time.perf_counter() - begin) * 1e3)
        return at, statistics.median(spent)
    finally:
        s.close()


def main():
    parser = linux_costs.two_builds_arguments("gtk3-widget-factory,firefox-esr,libreoffice-writer")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--reads", type=int, default=30)
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="axline-ab.")
    for name in options.apps.split(","):
        process, pid, xid = linux_bench.start(name, options.fixture, options.baseline, scratch)
        try:
            if pid is None:
                print(f"{name}: no window appeared, skipped")
                continue
            times = {"A": [], "B": []}
            depth = None
            for r in range(options.rounds):
                for which in ("A", "B") if r % 2 == 0 else ("B", "A"):
                    axline = options.a if which == "A" else options.b
                    depth, median = session(axline, pid, xid, options.reads)
                    times[which].append(median)
            print(f"{name} (node at depth {depth}): inspect, median of {options.reads} per session, "
                  f"{options.rounds} sessions each, alternated: " + "; ".join(
                      f"{w} {statistics.median(v):.2f} ms ({min(v):.2f}-{max(v):.2f})"
                      for w, v in times.items()))
            sys.stdout.flush()
        finally:
            linux_bench.stop(process)


if __name__ == "__main__":
    main()
