#!/usr/bin/env python3
"""The Linux figures: axline and the libatspi baseline on the same windows, in one run.

Run on a private desktop (scripts/linux-stack). For each application: start it, find its window,
warm both up once, then ROUNDS rounds, alternated (axline first in even rounds, the baseline
first in odd ones), each in a fresh process:

  axline:   the first snapshot (walk and refresh), a later snapshot, and READS inspects of the
            node halfway through the snapshot, timed from writing the request to reading the
            whole answer line;
  baseline: axline_bench_atspi walk (first walk, later walk, READS one-node reads).

Prints the medians, the ratios (total and per node) and the targets.

  linux_bench.py AXLINE BASELINE FIXTURE [--rounds N] [--reads N] [--apps a,b,...]

With --compare OTHER, each application is instead read by OTHER and AXLINE in turn, on the same
running window, and the answers (first snapshot, later snapshot, inspect of every node) are
compared with the handles replaced by node positions: for an application that does not change
they must be identical.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {"first": 1.5, "later": 1.0, "inspect": 1.0}
ANSWER_TIMEOUT = 300.0


class Lines:
    """Line reader over a pipe with a deadline per line."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def read(self, timeout=ANSWER_TIMEOUT):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        if p not in found:
            found.add(p)
            todo.extend(children.get(p, []))
    return found


def x_windows(baseline):
    out = subprocess.run([baseline, "windows"], capture_output=True, text=True, timeout=30).stdout
    windows = []
    for line in out.splitlines():
        parts = line.split(" ", 4)
        if len(parts) < 4:
            continue
        width, height = map(int, parts[3].split("x"))
        windows.append({"xid": int(parts[0]), "pid": int(parts[1]), "mapped": parts[2] == "1",
                        "width": width, "height": height,
                        "title": parts[4] if len(parts) > 4 else ""})
    return windows


def large_page(directory):
    """A local page of many paragraphs, links, a form and a table."""
    rows = []
    for i in range(60):
        rows.append(f"<h2>Section {i}</h2><p>Paragraph {i} with <a href='#s{i}'>a link</a> and "
                    f"<b>bold</b> words.</p><ul><li>Item {i}.1</li><li>Item {i}.2</li></ul>")
    table = "".join(f"<tr><td>cell {r}.1</td><td>cell {r}.2</td></tr>" for r in range(40))
    form = "".join(f"<label>Field {i} <input value='v{i}'></label><button>Go {i}</button>"
                   for i in range(20))
    path = os.path.join(directory, "large.html")
    with open(path, "w") as f:
        f.write(f"<!doctype html><html><head><meta charset='utf-8'><title>Large page</title>"
                f"</head><body><h1>Large page</h1><form>{form}</form>{''.join(rows)}"
                f"<table>{table}</table></body></html>")
    return path


FIREFOX_PREFS = {
    # No first-run pages, no updates, no telemetry; every connection goes to a closed local port.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.startup.firstrunSkipsHomepage": True,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "toolkit.telemetry.enabled": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.blocklist.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.trr.mode": 5,
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": 9,
    "network.proxy.share_proxy_settings": True,
    "network.proxy.no_proxies_on": "",
    "network.proxy.allow_hijacking_localhost": True,
    "services.settings.server": "http://127.0.0.1:9/",
    "browser.newtabpage.enabled": False,
    "browser.search.update": False,
    "accessibility.force_disabled": -1,
}


def application(name, fixture, scratch):
    """(argv, environment additions, the main process's output is READY lines)."""
    if name == "fixture":
        return [fixture], {}, True
    if name == "gtk3-widget-factory":
        return ["gtk3-widget-factory"], {}, False
    if name == "gtk4-widget-factory":
        return ["gtk4-widget-factory"], {"GDK_BACKEND": "x11", "GSK_RENDERER": "cairo"}, False
    if name == "libreoffice-writer":
        profile = os.path.join(scratch, "libreoffice")
        return ["soffice", "--writer", "--norestore", "--nologo",
                f"-env:UserInstallation=file://{profile}"], {"SAL_USE_VCLPLUGIN": "gtk3"}, False
    if name == "firefox-esr":
        profile = os.path.join(scratch, "firefox")
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "user.js"), "w") as f:
            for key, value in FIREFOX_PREFS.items():
                f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
        page = large_page(scratch)
        return ["firefox-esr", "--no-remote", "--profile", profile, f"file://{page}"], \
            {"MOZ_ENABLE_WAYLAND": "0", "GNOME_ACCESSIBILITY": "1"}, False
    raise SystemExit(f"unknown application {name}")


def start(name, fixture, baseline, scratch):
    argv, extra, ready_lines = application(name, fixture, scratch)
    environment = dict(os.environ)
    environment.pop("NO_AT_BRIDGE", None)
    environment.update(extra)
    process = subprocess.Popen(argv, env=environment, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE if ready_lines else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 90
    if ready_lines:
        lines = Lines(process.stdout.fileno())
        while time.monotonic() < deadline:
            line = lines.read(deadline - time.monotonic())
            if line is None:
                break
            m = re.match(rb"READY window=main pid=(\d+) xid=(\d+)", line)
            if m:
                return process, int(m.group(1)), int(m.group(2))
        return process, None, None
    return process, *settled_window(process, baseline, deadline)


def settled_window(process, baseline, deadline, titled=""):
    """(pid, xid) of the largest mapped window of the process or its children (with `titled` in
    its title), once it has stayed for a while; (None, None) when none has by `deadline`."""
    seen, since = None, None
    while time.monotonic() < deadline:
        pids = descendants(process.pid)
        windows = [w for w in x_windows(baseline)
                   if w["pid"] in pids and w["mapped"] and w["width"] >= 200 and w["height"] >= 200
                   and titled in w["title"]]
        if windows:
            w = max(windows, key=lambda w: w["width"] * w["height"])
            key = (w["pid"], w["xid"], w["title"])
            if key != seen:
                seen, since = key, time.monotonic()
            elif time.monotonic() - since >= 5:
                return w["pid"], w["xid"]
        time.sleep(0.5)
    return None, None


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run_axline(axline, pid, xid, reads):
    process = subprocess.Popen([axline, "--stdio", "--pid", str(pid), "--window", str(xid)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = Lines(process.stdout.fileno())

    def ask(request):
        begin = time.perf_counter()
        process.stdin.write((json.dumps(request) + "\n").encode())
        line = lines.read()
        spent = (time.perf_counter() - begin) * 1e3
        if line is None:
            raise RuntimeError(f"axline gave no answer to {request['op']}")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError(f"axline answered {request['op']} with {answer.get('code')}")
        return spent, answer["result"]

    try:
        first_ms, first = ask({"op": "snapshot", "request": "first"})
        later_ms, later = ask({"op": "snapshot", "request": "later"})
        nodes = first["nodes"]
        # Halfway through the window, the first node with a name and a place on screen: the
        # baseline reads the same one again.
        named = [n for n in nodes[len(nodes) // 2:] + nodes
                 if n.get("name") and n.get("bounds", {}).get("width")]
        node = (named or nodes[len(nodes) // 2:])[0]
        samples = [ask({"op": "inspect", "request": f"i{i}", "handle": node["handle"]})[0]
                   for i in range(reads)]
        ask({"op": "close", "request": "close"})
    finally:
        process.stdin.close()
        process.wait(timeout=30)
    return {"nodes": len(nodes), "later_nodes": len(later["nodes"]), "first_ms": first_ms,
            "later_ms": later_ms, "read_ms": statistics.median(samples),
            "read_role": node.get("role"), "read_name": node.get("name"),
            "read_bounds": node.get("bounds")}


def answers(axline, pid, xid):
    """Every answer of one session, handles replaced by the node's position in the snapshot."""
    process = subprocess.Popen([axline, "--stdio", "--pid", str(pid), "--window", str(xid)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = Lines(process.stdout.fileno())

    def ask(request):
        process.stdin.write((json.dumps(request) + "\n").encode())
        line = lines.read()
        if line is None:
            raise RuntimeError(f"{axline} gave no answer to {request['op']}")
        return json.loads(line)

    try:
        first = ask({"op": "snapshot", "request": "first"})
        if not first.get("ok"):
            raise RuntimeError(f"{axline} answered snapshot with {first.get('code')}")
        handles = {n["handle"]: i for i, n in enumerate(first["result"]["nodes"])}
        later = ask({"op": "snapshot", "request": "later"})
        inspects = [ask({"op": "inspect", "request": f"i{i}", "handle": h})
                    for h, i in handles.items()]
        ask({"op": "close", "request": "close"})
    finally:
        process.stdin.close()
        process.wait(timeout=30)

    def plain(value):
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if isinstance(value, list):
            return [plain(v) for v in value]
        if isinstance(value, str) and value in handles:
            return f"#{handles[value]}"
        return value
    return [plain(first), plain(later)] + [plain(a) for a in inspects]


def compare(name, other, axline, pid, xid):
    """Prints whether both read the window alike; answers the number of differing nodes."""
    runs = [answers(other, pid, xid), answers(axline, pid, xid), answers(other, pid, xid)]
    if not len(runs[0]) == len(runs[1]) == len(runs[2]):
        print(f"{name}: the sessions answered {len(runs[0])}, {len(runs[1])} and "
              f"{len(runs[2])} requests")
        return 1

    def nodes(answer):
        result = answer.get("result", {})
        return result["nodes"] if "nodes" in result else [result.get("node", answer)]
    # What the application changes by itself (an animation) differs between the two runs of
    # OTHER, and is not compared.
    compared = unsteady = 0
    differ = []
    for i, (a, b, c) in enumerate(zip(*runs)):
        na, nb, nc = nodes(a), nodes(b), nodes(c)
        if not len(na) == len(nb) == len(nc):
            differ.append((i, a, b))
            continue
        for x, y, z in zip(na, nb, nc):
            if x != z:
                unsteady += 1
            else:
                compared += 1
                if x != y:
                    differ.append((i, x, y))
    print(f"{name}: {len(nodes(runs[0][0]))} nodes, {len(runs[1])} answers, {compared} node "
          f"readings compared: {'identical' if not differ else f'{len(differ)} differ'}"
          f"{f'; {unsteady} changed between the two runs of the other' if unsteady else ''}")
    for i, x, y in differ[:3]:
        print(f"  answer {i}: other {json.dumps(x)[:300]}")
        print(f"  answer {i}: this  {json.dumps(y)[:300]}")
    return len(differ)


def run_baseline(baseline, pid, xid, reads, count=False, node=None):
    argv = [baseline, "walk", str(pid), str(xid), str(reads)] + (["--count"] if count else [])
    if node and node.get("read_name") and node.get("read_bounds"):
        b = node["read_bounds"]
        argv += ["--node", node["read_name"]] + [str(int(b[k])) for k in ("x", "y", "width",
                                                                           "height")]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=ANSWER_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"baseline failed: {done.stderr.strip()[:200]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def verdict(ratio, target):
    return "met" if ratio <= target else "MISSED"


def report(name, ax, base, rounds, reads):
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    nodes, base_nodes = ax[0]["nodes"], base[0]["nodes"]
    tree = next((r["tree"] for r in base if r.get("tree", -1) >= 0), -1)
    of = f" of {tree}" if tree > nodes else ""
    print(f"{name}: {nodes}{of} nodes (baseline {base_nodes}); medians of {rounds} rounds, "
          f"alternated; inspect of {ax[0]['read_role']} {json.dumps(ax[0]['read_name'])[:40]}, "
          f"median of {reads} per round, against the baseline's read of "
          f"{base[0]['read_role']} {json.dumps(base[0]['read_name'])[:40]}")
    rows = [("first snapshot", "first", "first_ms", "first walk", True),
            ("later snapshot", "later", "later_ms", "later walk", True),
            ("inspect", "inspect", "read_ms", "one-node read", False)]
    results = []
    for label, target_key, key, base_label, per_node in rows:
        a, b = med(ax, key), med(base, key)
        ratio = a / b if b > 0 else float("inf")
        target = TARGETS[target_key]
        if per_node:
            node_ratio = (a / nodes) / (b / base_nodes) if b > 0 and nodes else float("inf")
            print(f"  {label} {a:.1f} ms vs {base_label} {b:.1f} ms: {ratio:.2f}x; per node "
                  f"{1e3 * a / nodes:.0f} vs {1e3 * b / base_nodes:.0f} us: {node_ratio:.2f}x, "
                  f"target <= {target}x per node: {verdict(node_ratio, target)}")
            results.append(node_ratio <= target)
        else:
            print(f"  {label} {a:.3f} ms vs {base_label} {b:.3f} ms: {ratio:.2f}x, target <= "
                  f"{target}x: {verdict(ratio, target)}")
            results.append(ratio <= target)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("axline")
    parser.add_argument("baseline")
    parser.add_argument("fixture")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reads", type=int, default=15)
    parser.add_argument("--compare", metavar="OTHER")
    parser.add_argument("--apps", default="fixture,gtk3-widget-factory,gtk4-widget-factory,"
                                          "libreoffice-writer,firefox-esr")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="axline-bench.")
    try:
        for name in options.apps.split(","):
            argv, _, _ = application(name, options.fixture, scratch)
            if shutil.which(argv[0]) is None and not os.path.exists(argv[0]):
                print(f"{name}: not installed (scripts/setup --bench installs it), skipped")
                continue
            process, pid, xid = start(name, options.fixture, options.baseline, scratch)
            try:
                if pid is None:
                    print(f"{name}: no window appeared, skipped")
                    continue
                if options.compare:
                    try:
                        # Warm-up: a first walk may outlast the request deadline while the
                        # application builds its accessible objects.
                        for attempt in range(3):
                            try:
                                run_axline(options.axline, pid, xid, 1)
                                break
                            except RuntimeError:
                                if attempt == 2:
                                    raise
                        compare(name, options.compare, options.axline, pid, xid)
                    except (RuntimeError, subprocess.TimeoutExpired) as e:
                        print(f"{name}: not compared: {e}")
                    continue
                try:
                    # Warm-up: the application builds its accessible objects on first demand.
                    run_baseline(options.baseline, pid, xid, 1)
                    node = run_axline(options.axline, pid, xid, 1)
                    ax, base = [], []
                    for r in range(options.rounds):
                        last = r == options.rounds - 1
                        if r % 2 == 0:
                            ax.append(run_axline(options.axline, pid, xid, options.reads))
                            base.append(run_baseline(options.baseline, pid, xid, options.reads,
                                                     last, node))
                        else:
                            base.append(run_baseline(options.baseline, pid, xid, options.reads,
                                                     last, node))
                            ax.append(run_axline(options.axline, pid, xid, options.reads))
                    report(name, ax, base, options.rounds, options.reads)
                except (RuntimeError, subprocess.TimeoutExpired, json.JSONDecodeError) as e:
                    print(f"{name}: not measured: {e}")
                sys.stdout.flush()
            finally:
                stop(process)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
