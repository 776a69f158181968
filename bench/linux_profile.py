#!/usr/bin/env python3
"""One axline session under a profiler, on a fresh application: a first snapshot and SNAPSHOTS
later ones, pipelined, then close. Run on a private desktop (scripts/linux-stack).

  linux_profile.py AXLINE BASELINE FIXTURE APP OUT perf|strace [SNAPSHOTS]

perf: `perf record -F 2999` into OUT (read it with `perf report -i OUT --sort dso`);
strace: `strace -f -c` into OUT, the system calls counted.
"""
import json
import subprocess
import sys
import tempfile

import linux_bench


def main():
    axline, baseline, fixture, app, out, tool = sys.argv[1:7]
    snapshots = int(sys.argv[7]) if len(sys.argv) > 7 else 20
    prefix = {"perf": ["perf", "record", "-q", "-F", "2999", "-o", out, "--"],
              "strace": ["strace", "-f", "-c", "-o", out, "--"]}[tool]
    scratch = tempfile.mkdtemp(prefix="axline-profile.")
    process, pid, xid = linux_bench.start(app, fixture, baseline, scratch)
    if pid is None:
        linux_bench.stop(process)
        raise SystemExit(f"{app}: no window appeared")
    try:
        requests = "".join(json.dumps({"op": "snapshot", "request": f"s{i}"}) + "\n"
                           for i in range(snapshots + 1))
        requests += json.dumps({"op": "close", "request": "close"}) + "\n"
        done = subprocess.run(prefix + [axline, "--stdio", "--pid", str(pid), "--window",
                                        str(xid)], input=requests.encode(), capture_output=True,
                              timeout=280)
        answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
        ok = sum(1 for a in answers if a.get("ok"))
        print(f"{app}: {len(answers)} answers, {ok} ok")
    finally:
        linux_bench.stop(process)


if __name__ == "__main__":
    main()
