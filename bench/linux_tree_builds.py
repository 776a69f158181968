#!/usr/bin/env python3
"""Builds of axline and reading modes side by side on the same applications, with the bare C walk
in the same rotation: time per node of a first and a later snapshot, and axline's peak memory.

Run on a private desktop (scripts/linux-stack). Each AXLINE is LABEL=PATH or
LABEL=PATH:AXLINE_BULK_READS (tree, off, or empty for the default). For each application and
round, the application is started fresh, then one session of each AXLINE and one walk of the
baseline run on it in turn, the order rotated by one each round. A session answers a first
snapshot and then LATER later snapshots; its time per node is each snapshot's time over the
nodes it answered, its peak the VmHWM of its process after the last one. The baseline's figures
are its first and later walk per node (axline_bench_atspi walk). Prints medians over the rounds.

  linux_tree_builds.py BASELINE FIXTURE LABEL=PATH[:READS]... [--apps a,b] [--rounds N]
      [--later N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_bench  # noqa: E402
import linux_costs  # noqa: E402


def session(path, reads, pid, xid, later):
    saved = os.environ.get("AXLINE_BULK_READS")
    if reads:
        os.environ["AXLINE_BULK_READS"] = reads
    else:
        os.environ.pop("AXLINE_BULK_READS", None)
    try:
        s = linux_costs.Session(path, pid, xid)
    finally:
        if saved is None:
            os.environ.pop("AXLINE_BULK_READS", None)
        else:
            os.environ["AXLINE_BULK_READS"] = saved
    try:
        begin = time.perf_counter()
        nodes = len(s.ask({"op": "snapshot"})["nodes"])
        first = (time.perf_counter() - begin) * 1e3 / max(nodes, 1)
        spent = []
        for _ in range(later):
            begin = time.perf_counter()
            n = len(s.ask({"op": "snapshot"})["nodes"])
            spent.append((time.perf_counter() - begin) * 1e3 / max(n, 1))
        peak = linux_costs.vm_hwm_kib(s.process.pid) / 1024
        return {"nodes": nodes, "first": first, "later": statistics.median(spent), "peak": peak}
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline")
    parser.add_argument("fixture")
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--apps", default="gtk3-widget-factory,firefox-esr,libreoffice-writer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--later", type=int, default=3)
    options = parser.parse_args()
    builds = []
    for build in options.builds:
        label, _, rest = build.partition("=")
        path, _, reads = rest.partition(":")
        builds.append((label, path, reads))
    scratch = tempfile.mkdtemp(prefix="axline-tree.")
    for name in options.apps.split(","):
        runs = {label: [] for label, _, _ in builds}
        walks = []
        entrants = builds + [None]  # None: the baseline's walk
        for r in range(options.rounds):
            process, pid, xid = linux_bench.start(name, options.fixture, options.baseline, scratch)
            try:
                if pid is None:
                    print(f"{name}: no window appeared, skipped")
                    break
                shift = r % len(entrants)
                for entrant in entrants[shift:] + entrants[:shift]:
                    if entrant is None:
                        walk = linux_bench.run_baseline(options.baseline, pid, xid, 1)
                        walks.append(walk)
                    else:
                        label, path, reads = entrant
                        try:
                            runs[label].append(session(path, reads, pid, xid, options.later))
                        except RuntimeError as e:
                            print(f"{name}, {label}, round {r}: {e}")
            finally:
                linux_bench.stop(process)
        if not walks:
            continue
        walk_first = statistics.median(w["first_ms"] / max(w["nodes"], 1) for w in walks)
        walk_later = statistics.median(w["later_ms"] / max(w.get("later_nodes", w["nodes"]), 1)
                                       for w in walks)
        walk_peak = statistics.median(w.get("vmhwm_kib", 0) / 1024 for w in walks)
        print(f"{name}: C walk {walks[0]['nodes']} nodes, first {walk_first:.3f} ms/node, later "
              f"{walk_later:.3f} ms/node, peak {walk_peak:.2f} MiB ({len(walks)} rounds)")
        for label, got in runs.items():
            if not got:
                print(f"  {label}: no session answered")
                continue
            first = statistics.median(g["first"] for g in got)
            later = statistics.median(g["later"] for g in got)
            peaks = [g["peak"] for g in got]
            print(f"  {label}: {got[0]['nodes']} nodes, first {first:.3f} ms/node "
                  f"({first / walk_first:.2f}x the walk), later {later:.3f} ms/node "
                  f"({later / walk_later:.2f}x), peak {statistics.median(peaks):.2f} MiB "
                  f"({min(peaks):.2f}-{max(peaks):.2f}; {len(got)} sessions)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
