#!/usr/bin/env python3
"""What one request costs beyond its time, on real windows: bus calls, CPU and memory.

Run on a private desktop (scripts/linux-stack). Each application is started fresh, so no other
client has read it (or activated its bridge's cache) before axline does.

  calls:  with dbus-monitor on the accessibility bus, one axline session answers a first
          snapshot, a later snapshot and one inspect of a node at depth 8 (the deepest node
          above that when the window has none); the method calls axline's connection sent in
          each request are counted, those to the bus daemon apart. Then ROUNDS more later
          snapshots. For every snapshot, the on-CPU time of all threads
          that axline and the application's processes spent while it was answered (schedstat).
  memory: one axline session answers a first snapshot and then INSPECTS inspects, cycling
          over the snapshot's nodes (pipelined 50 at a time); its VmHWM is read along the way.
          Against it, the bare C walk (axline_bench_atspi walk with 1000 one-node reads) on
          the same window, its VmHWM as it reports it at its end.

  linux_costs.py AXLINE BASELINE FIXTURE [--apps a,b] [--rounds N] [--memory APP] [--inspects N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_bench  # noqa: E402

def cpu_ms(pids):
    """CPU time of the processes' threads (schedstat: on-CPU nanoseconds), in ms. A thread that
    ends in between takes its time with it: the applications measured keep theirs."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                continue
    return total / 1e6


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class Session:
    def __init__(self, axline, pid, xid):
        self.process = subprocess.Popen(
            [axline, "--stdio", "--pid", str(pid), "--window", str(xid)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.lines = linux_bench.Lines(self.process.stdout.fileno())
        self.count = 0

    def send(self, request):
        self.count += 1
        request = dict(request, request=f"r{self.count}")
        self.process.stdin.write((json.dumps(request) + "\n").encode())

    def receive(self, op):
        line = self.lines.read()
        if line is None:
            raise RuntimeError(f"axline gave no answer to {op}")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError(f"axline answered {op} with {answer.get('code')}")
        return answer["result"]

    def ask(self, request):
        self.send(request)
        return self.receive(request["op"])

    def close(self):
        try:
            self.ask({"op": "close"})
        finally:
            self.process.stdin.close()
            self.process.wait(timeout=30)


def depths(nodes):
    """Each node's depth, from the children lists (the window is depth 0)."""
    index = {n["handle"]: i for i, n in enumerate(nodes)}
    depth = [0] * len(nodes)
    for i, n in enumerate(nodes):
        for child in n.get("children", []):
            if child in index:
                depth[index[child]] = depth[i] + 1
    return depth


def deepest(nodes, limit=8):
    """(depth, node): the first deepest node at depth `limit` or less."""
    depth = depths(nodes)
    at = max((d, -i) for i, d in enumerate(depth) if d <= limit)
    return at[0], nodes[-at[1]]


def two_builds_arguments(apps):
    """The command line of a script that sets two builds side by side: A B BASELINE FIXTURE
    [--apps a,b]."""
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("baseline")
    parser.add_argument("fixture")
    parser.add_argument("--apps", default=apps)
    return parser


def ended(session):
    """Kills the session's axline if it is still running."""
    if session.process.poll() is None:
        session.process.kill()
        session.process.wait()


def busiest_sender(calls, begin, end):
    """The sender of most calls in [begin, end): axline's connection while it is answering."""
    senders = {}
    for c in calls:
        if begin <= c[0] < end:
            senders[c[1]] = senders.get(c[1], 0) + 1
    return max(senders, key=senders.get) if senders else ""


class Monitor:
    """dbus-monitor on the accessibility bus, one line per message, each with its time (or as
    `options` say, in the monitor's own form)."""

    def __init__(self, path, options=("--profile",)):
        address = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--reply-timeout=1000",
             "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, timeout=10).stdout.strip()
        self.file = open(path, "w")
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "dbus-monitor", "--address", address, *options], stdout=self.file,
            stderr=subprocess.DEVNULL)
        self.path = path
        time.sleep(1.0)  # its BecomeMonitor call answered before anything is asked

    def stop(self):
        time.sleep(0.5)
        self.process.terminate()
        self.process.wait(timeout=10)
        self.file.close()
        calls = []
        with open(self.path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) >= 8 and parts[0] == "mc":
                    calls.append((float(parts[1]), parts[3], parts[4], parts[6], parts[7]))
        return calls


def count(calls, begin, end, sender):
    """(calls to the application, calls to the bus daemon) sent by sender in [begin, end)."""
    mine = [c for c in calls if begin <= c[0] < end and c[1] == sender]
    daemon = sum(1 for c in mine if c[2] == "org.freedesktop.DBus")
    return len(mine) - daemon, daemon


def measure_calls(name, options, pid, xid, app_pids):
    monitor = Monitor(os.path.join(options.scratch, f"{name}.monitor"))
    marks, cpu = [], []
    session = Session(options.axline, pid, xid)
    try:
        def timed(label, request):
            time.sleep(0.3)
            pids = sorted(app_pids())
            before = (time.time(), cpu_ms([session.process.pid]), cpu_ms(pids))
            begin = time.perf_counter()
            result = session.ask(request)
            spent = (time.perf_counter() - begin) * 1e3
            after = (time.time(), cpu_ms([session.process.pid]), cpu_ms(pids))
            marks.append((label, before[0], after[0]))
            if request["op"] == "snapshot":
                cpu.append((label, spent, after[1] - before[1], after[2] - before[2],
                            len(result["nodes"])))
            return result

        first = timed("first", {"op": "snapshot"})
        timed("later", {"op": "snapshot"})
        nodes = first["nodes"]
        at, node = deepest(nodes)
        timed("inspect", {"op": "inspect", "handle": node["handle"]})
        for r in range(options.rounds):
            timed(f"later {r + 2}", {"op": "snapshot"})
        session.close()
    finally:
        ended(session)
        calls = monitor.stop()
    # axline's connection: the sender of most calls while the first snapshot was answered.
    sender = busiest_sender(calls, marks[0][1], marks[0][2])
    n = len(nodes)
    print(f"{name}: {n} nodes; bus calls sent by axline's connection {sender} "
          f"(dbus-monitor on the accessibility bus), to the application + to the bus daemon:")
    for label, begin, end in marks[:3]:
        app, daemon = count(calls, begin, end, sender)
        per = f", {app / n:.2f} per node" if label != "inspect" else \
            f" (node at depth {at}, {node.get('role')} {json.dumps(node.get('name'))[:30]})"
        print(f"  {label}: {app} + {daemon}{per}")
        members = {}
        for c in calls:
            if begin <= c[0] < end and c[1] == sender:
                key = f"{c[3].rsplit('.', 1)[-1]}.{c[4]}"
                members[key] = members.get(key, 0) + 1
        top = sorted(members.items(), key=lambda kv: -kv[1])[:8]
        print("    " + ", ".join(f"{k} {v}" for k, v in top))
    print(f"  CPU per snapshot (on-CPU time of all threads, schedstat): axline vs the application's "
          f"{len(app_pids())} processes")
    for label, spent, mine, theirs, count_nodes in cpu:
        ratio = f"{mine / theirs:.2f}x" if theirs > 0 else "n/a"
        print(f"    {label}: {spent:.0f} ms wall, {count_nodes} nodes; axline {mine:.0f} ms, "
              f"application {theirs:.0f} ms: {ratio}")
    sys.stdout.flush()


def measure_memory(name, options, pid, xid):
    session = Session(options.axline, pid, xid)
    checkpoints = []
    try:
        nodes = session.ask({"op": "snapshot"})["nodes"]
        checkpoints.append(("after the first snapshot", vm_hwm_kib(session.process.pid)))
        handles = [n["handle"] for n in nodes]
        done, batch = 0, 50
        marks = {1000, 2000, options.inspects}
        begin = time.monotonic()
        while done < options.inspects:
            k = min(batch, options.inspects - done)
            for i in range(k):
                session.send({"op": "inspect", "handle": handles[(done + i) % len(handles)]})
            for _ in range(k):
                session.receive("inspect")
            done += k
            if done in marks or (done % 1000 == 0 and done > 2000):
                checkpoints.append((f"after {done} inspects", vm_hwm_kib(session.process.pid)))
        spent = time.monotonic() - begin
        session.close()
    finally:
        if session.process.poll() is None:
            session.process.kill()
            session.process.wait()
    # The baseline reports its own VmHWM: wait4's ru_maxrss of a child started from this
    # driver is at least the driver's own size (the kernel keeps the high-water mark of the
    # image an exec replaces).
    base = subprocess.run([options.baseline, "walk", str(pid), str(xid), "1000"],
                          capture_output=True, text=True, timeout=600)
    try:
        base_kib = int(json.loads(base.stdout.strip().splitlines()[-1])["vmhwm_kib"])
    except (IndexError, KeyError, TypeError, ValueError):
        base_kib = -1
    print(f"{name}: {len(nodes)} nodes; {options.inspects} inspects in {spent:.1f} s "
          f"({1e3 * spent / options.inspects:.2f} ms each, pipelined by 50)")
    print("  axline VmHWM: " + ", ".join(f"{k / 1024:.2f} MiB {label}"
                                         for label, k in checkpoints))
    print(f"  baseline (walk, later walk, 1000 one-node reads): VmHWM "
          f"{base_kib / 1024:.2f} MiB, exit {base.returncode}")
    if base_kib <= 0:
        print("  axline - baseline: not measured (no peak from the baseline)")
    else:
        over = (checkpoints[-1][1] - base_kib) / 1024
        print(f"  axline - baseline: {over:+.2f} MiB, target <= +1.5 MiB: "
              f"{'met' if over <= 1.5 else 'MISSED'}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("axline")
    parser.add_argument("baseline")
    parser.add_argument("fixture")
    parser.add_argument("--apps", default="gtk3-widget-factory,firefox-esr")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--memory", default="fixture")
    parser.add_argument("--inspects", type=int, default=5000)
    options = parser.parse_args()
    options.scratch = tempfile.mkdtemp(prefix="axline-costs.")
    print(f"== load {open('/proc/loadavg').read().split()[:3]}")
    try:
        jobs = [(a, "calls") for a in options.apps.split(",") if a]
        jobs += [(a, "memory") for a in options.memory.split(",") if a]
        for name, what in jobs:
            process, pid, xid = linux_bench.start(name, options.fixture, options.baseline,
                                                  options.scratch)
            try:
                if pid is None:
                    print(f"{name}: no window appeared, skipped")
                    continue
                top = process.pid
                app_pids = lambda: linux_bench.descendants(top) | {pid}
                try:
                    if what == "calls":
                        measure_calls(name, options, pid, xid, app_pids)
                    else:
                        measure_memory(name, options, pid, xid)
                except (RuntimeError, subprocess.TimeoutExpired, json.JSONDecodeError) as e:
                    print(f"{name}: not measured: {e}")
            finally:
                linux_bench.stop(process)
    finally:
        shutil.rmtree(options.scratch, ignore_errors=True)
    print(f"== load after {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
