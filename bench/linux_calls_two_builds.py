#!/usr/bin/env python3
"""Two builds of axline side by side on one running application: the bus calls each makes.

Run on a private desktop (scripts/linux-stack). For each application: start it once, then
sessions of A, B, A and B in turn, with dbus-monitor on the accessibility bus; each session
answers a first snapshot, a later one and one inspect of the deepest node at depth 8 or less.
Every method call axline's connection sends in a request is listed in the order sent, with its
destination's path, interface, member and arguments (the sender and serials left out, which
differ by session). Prints, per request, the calls of each session and whether the lists of A
and B are the same, as sent and with each object path renamed by its first place in the list
(LibreOffice names a cell anew each time it is made); A against A and B against B tell what
differs from one session to the next on the same window. With --dump DIR the lists are written there, one file per session and
request. With --fresh each session gets the application started anew, so that every session is
the first client to read it (and LibreOffice numbers its objects the same way each time).

  linux_calls_two_builds.py A B BASELINE FIXTURE [--apps a,b] [--dump DIR] [--fresh]

Besides the applications linux_bench.py starts, "libreoffice-calc" opens a sheet of 40 rows and
8 columns of filled cells.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linux_bench  # noqa: E402
import linux_costs  # noqa: E402


def sheet(directory):
    """A flat OpenDocument spreadsheet of 40 rows by 8 columns of text and numbers."""
    rows = []
    for r in range(40):
        cells = "".join(
            f'<table:table-cell office:value-type="float" office:value="{r * 8 + c}">'
            f"<text:p>{r * 8 + c}</text:p></table:table-cell>" if c % 2 else
            f'<table:table-cell office:value-type="string"><text:p>r{r}c{c}</text:p>'
            "</table:table-cell>" for c in range(8))
        rows.append(f"<table:table-row>{cells}</table:table-row>")
    path = os.path.join(directory, "cells.fods")
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
                'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                'office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
                '<office:body><office:spreadsheet><table:table table:name="Cells">'
                + "".join(rows) + "</table:table></office:spreadsheet></office:body>"
                "</office:document>\n")
    return path


def start(name, options, scratch):
    if name != "libreoffice-calc":
        return linux_bench.start(name, options.fixture, options.baseline, scratch)
    profile = os.path.join(scratch, "libreoffice")
    environment = dict(os.environ)
    environment.pop("NO_AT_BRIDGE", None)
    environment["SAL_USE_VCLPLUGIN"] = "gtk3"
    process = subprocess.Popen(
        ["soffice", "--calc", "--norestore", "--nologo", f"-env:UserInstallation=file://{profile}",
         sheet(scratch)], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    return process, *linux_bench.settled_window(process, options.baseline,
                                                 time.monotonic() + 90, "cells")


class Monitor(linux_costs.Monitor):
    """dbus-monitor on the accessibility bus, every message with its arguments."""

    def __init__(self, path):
        super().__init__(path, options=())

    def stop(self):
        """The method calls seen: (time, sender, destination, 'path interface.member args')."""
        time.sleep(0.5)
        self.process.terminate()
        self.process.wait(timeout=10)
        self.file.close()
        header = re.compile(r"method call time=([0-9.]+) sender=(\S+) -> destination=(\S+) "
                            r"serial=\d+ path=([^;]*); interface=([^;]*); member=(\S+)")
        calls, current = [], None
        with open(self.path) as f:
            for line in f:
                if line.startswith(" ") and current is not None:
                    current[4].append(line.strip())
                    continue
                if current is not None:
                    calls.append(current)
                    current = None
                m = header.match(line)
                if m:
                    current = [float(m.group(1)), m.group(2), m.group(3),
                               f"{m.group(4)} {m.group(5)}.{m.group(6)}", []]
        if current is not None:
            calls.append(current)
        return [(t, s, d, what + " " + " ".join(args)) for t, s, d, what, args in calls]


def session(axline, pid, xid, path):
    monitor = Monitor(path)
    marks = []
    s = linux_costs.Session(axline, pid, xid)
    try:
        def timed(label, request):
            time.sleep(0.3)
            begin = time.time()
            result = s.ask(request)
            marks.append((label, begin, time.time()))
            return result

        nodes = timed("first", {"op": "snapshot"})["nodes"]
        timed("later", {"op": "snapshot"})
        timed("inspect", {"op": "inspect", "handle": linux_costs.deepest(nodes)[1]["handle"]})
        s.close()
    finally:
        linux_costs.ended(s)
        calls = monitor.stop()
    sender = linux_costs.busiest_sender(calls, marks[0][1], marks[0][2])
    # A request's calls are those up to the next request: the monitor may see the last of them
    # after the answer was read.
    lists = {}
    for k, (label, begin, _) in enumerate(marks):
        end = marks[k + 1][1] if k + 1 < len(marks) else float("inf")
        lists[label] = [("daemon " if c[2] == "org.freedesktop.DBus" else "") + c[3]
                        for c in calls if begin <= c[0] < end and c[1] == sender]
    return len(nodes), lists


def renamed(calls):
    """The calls with each object path, and each unique bus name among the arguments, replaced by
    the order in which the list first names it: LibreOffice gives a cell a new path each time it
    is asked for anew, and an application started anew has another unique name."""
    names, buses, out = {}, {}, []
    for call in calls:
        daemon = call.startswith("daemon ")
        path, rest = (call[len("daemon "):] if daemon else call).split(" ", 1)
        rest = re.sub(r'":\d+\.\d+"', lambda m: buses.setdefault(m.group(0), f":{len(buses)}"),
                      rest)
        out.append(("daemon " if daemon else "") + names.setdefault(path, f"#{len(names)}") +
                   " " + rest)
    return out


def main():
    parser = linux_costs.two_builds_arguments("fixture,gtk3-widget-factory,libreoffice-calc")
    parser.add_argument("--dump", default="")
    parser.add_argument("--fresh", action="store_true",
                        help="start the application anew for each session")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="axline-calls.")
    same_everywhere = True
    for name in options.apps.split(","):
        process, pid, xid = start(name, options, scratch)
        try:
            if pid is None:
                print(f"{name}: no window appeared, skipped")
                same_everywhere = False
                continue
            runs = []
            for k, which in enumerate(("A", "B", "A", "B")):
                if options.fresh and k > 0:
                    linux_bench.stop(process)
                    shutil.rmtree(os.path.join(scratch, "libreoffice"), ignore_errors=True)
                    process, pid, xid = start(name, options, scratch)
                    if pid is None:
                        raise RuntimeError(f"{name}: no window appeared when started again")
                axline = options.a if which == "A" else options.b
                monitor = os.path.join(scratch, f"{name}.{k}.monitor")
                nodes, lists = session(axline, pid, xid, monitor)
                runs.append((which, nodes, lists))
                if options.dump:
                    os.makedirs(options.dump, exist_ok=True)
                    for label, calls in lists.items():
                        with open(os.path.join(options.dump, f"{name}.{k}{which}.{label}"),
                                  "w") as f:
                            f.write("\n".join(calls) + "\n")
            print(f"{name}: nodes per session {[n for _, n, _ in runs]}")
            for label in ("first", "later", "inspect"):
                counts = ", ".join(f"{w} {len(l[label])}" for w, _, l in runs)
                for form, lists in (("as sent", [l[label] for _, _, l in runs]),
                                    ("paths renamed", [renamed(l[label]) for _, _, l in runs])):
                    a1, b1, a2, b2 = lists
                    verdict = ("A and B the same" if a1 == b1 and a2 == b2 and a1 == a2 else
                               f"A=B in pairs: {a1 == b1} {a2 == b2}; A=A {a1 == a2}; "
                               f"B=B {b1 == b2}")
                    if form == "paths renamed" and not (a1 == b1 and a2 == b2):
                        same_everywhere = False
                    print(f"  {label}: calls {counts}; {form}: {verdict}")
            sys.stdout.flush()
        finally:
            linux_bench.stop(process)
    print("every list the same in A and B" if same_everywhere else "lists differ")
    return 0 if same_everywhere else 1


if __name__ == "__main__":
    sys.exit(main())
