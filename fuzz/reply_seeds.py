#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_reply (fuzz/corpus/reply): for each call the backend makes (the
entries of platform_linux/protocol.h, read from that file, then the window system's calls the
harness adds), a couple of valid replies from the connection asked, and a forged one beside them.

An input is four choices (who is asked, the call, the number of calls, how many at once),
then messages; each seed writes its messages whole, as raw bytes (a choice below 24, a two-byte
length up to 16384, the bytes), so the seeds do not depend on how the harness builds messages of
its own.

    fuzz/reply_seeds.py [DIRECTORY]   (default fuzz/corpus/reply)
"""
import os
import re
import struct
import sys

TARGET, DAEMON, PEER_TO_PEER = 0, 1, 2
HERE = os.path.dirname(os.path.abspath(__file__))
# The window system's calls the harness fuzzes after the table's: GNOME Shell's window list and
# Mutter's idle time (fuzzed_calls() in reply_fuzz.cpp).
WINDOW_SYSTEM = ["(a(uisbbu(iiii)(iiii)))", "(t)"]


def table():
    """The calls of the protocol table, in the harness's order: (reply type, property type or
    None) for each method of kMethods, then each property of kPropertyTable."""
    with open(os.path.join(HERE, "..", "platform_linux", "protocol.h")) as f:
        text = f.read()
    entries = {}
    for kind, name, body in re.findall(r"constexpr (Method|Property) (k\w+)\{(.*?)\};", text, re.S):
        strings = re.findall(r'"([^"]*)"', body)
        entries[name] = strings[2] if kind == "Method" else ("(v)", strings[1])
    def listed(array):
        found = re.search(array + r"\[\] = \{(.*?)\};", text, re.S)
        return re.findall(r"&(k\w+)", found.group(1))
    calls = [(entries[name], None) for name in listed("kMethods")]
    calls += [entries[name] for name in listed("kPropertyTable")]
    return calls + [(t, None) for t in WINDOW_SYSTEM]
ASKED = {TARGET: ":1.5", DAEMON: "org.freedesktop.DBus", PEER_TO_PEER: ":1.5"}


class Out:
    def __init__(self):
        self.b = bytearray()

    def align(self, n):
        while len(self.b) % n:
            self.b.append(0)

    def put(self, fmt, v, size):
        self.align(size)
        self.b += struct.pack("<" + fmt, v)


def end_of(sig, i):
    c = sig[i]
    if c == "a":
        return end_of(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        i += 1
        while sig[i] != close:
            i = end_of(sig, i)
        return i + 1
    return i + 1


def split(sig):
    i, out = 0, []
    while i < len(sig):
        j = end_of(sig, i)
        out.append(sig[i:j])
        i = j
    return out


ALIGN = {"y": 1, "g": 1, "v": 1, "n": 2, "q": 2, "b": 4, "i": 4, "u": 4, "s": 4, "o": 4, "a": 4,
         "x": 8, "t": 8, "d": 8, "(": 8, "{": 8}


def marshal(o, sig, v):
    c = sig[0]
    if c == "y":
        o.b.append(v)
    elif c in "biu":
        o.put("i" if c == "i" else "I", int(v), 4)
    elif c == "t":
        o.put("Q", v, 8)
    elif c == "d":
        o.put("d", v, 8)
    elif c in "so":
        data = v.encode()
        o.put("I", len(data), 4)
        o.b += data + b"\0"
    elif c == "g":
        o.b.append(len(v))
        o.b += v.encode() + b"\0"
    elif c == "v":
        inner, value = v
        marshal(o, "g", inner)
        marshal(o, inner, value)
    elif c == "a":
        element = sig[1:end_of(sig, 1)]
        o.put("I", 0, 4)
        at = len(o.b) - 4
        o.align(ALIGN[element[0]])
        start = len(o.b)
        for item in v:
            marshal(o, element, item)
        o.b[at:at + 4] = struct.pack("<I", len(o.b) - start)
    elif c in "({":
        o.align(8)
        for member, value in zip(split(sig[1:-1]), v):
            marshal(o, member, value)
    else:
        raise ValueError(sig)


def message(kind, reply_serial, sender, signature, values, error=None):
    body = Out()
    for member, value in zip(split(signature), values):
        marshal(body, member, value)
    h = Out()
    h.b += b"l" + bytes([kind, 1, 1])
    h.put("I", len(body.b), 4)
    h.put("I", 77, 4)
    h.put("I", 0, 4)
    fields = []
    if reply_serial is not None:
        fields.append((5, ("u", reply_serial)))
    if sender is not None:
        fields.append((7, ("s", sender)))
    if error is not None:
        fields.append((4, ("s", error)))
    if signature:
        fields.append((8, ("g", signature)))
    start = len(h.b)
    for code, (sig, value) in fields:
        h.align(8)
        h.b.append(code)
        marshal(h, "g", sig)
        marshal(h, sig, value)
    h.b[12:16] = struct.pack("<I", len(h.b) - start)
    h.align(8)
    return bytes(h.b + body.b)


def seed(mode, type_index, messages, calls=1, in_flight=1):
    out = bytes([mode, type_index, calls - 1, in_flight - 1])
    for m in messages:
        out += bytes([0]) + struct.pack("<H", len(m)) + m
    return out


REF = (":1.5", "/org/a11y/atspi/accessible/3")
NULL = ("org.a11y.atspi.Registry", "/org/a11y/atspi/null")
STATES = [0x4000_0000 | (1 << 7), 0]
WINDOW = (7, 4242, "Calculator", True, False, 1, (0, 0, 800, 600), (10, 10, 780, 580))
TREE_ITEM = (REF, [("Name", ("s", "OK")), ("ChildCount", ("i", 0)),
                   ("Parent", ("(so)", (":1.5", "/org/a11y/atspi/accessible/1"))),
                   ("Component.ScreenExtents", ("(uuuu)", (0xFFFFFFFF, 5, 10, 10)))])
# Every property in another type than its own read's, a key twice, and a key spelled otherwise.
TREE_WRONG = (REF, [("Name", ("u", 5)), ("Parent", ("s", "/x")),
                    ("Component.ScreenExtents", ("(iii)", (1, 2, 3))),
                    ("Text.CharacterCount", ("d", 1.5)), ("Value.CurrentValue", ("i", 2)),
                    ("Name", ("s", "second")), ("name", ("s", "lower"))])
TREE_FOREIGN = ((":1.7", "/org/a11y/atspi/accessible/2"), [("Name", ("s", "Forged"))])
ITEM = (REF, (":1.5", "/org/a11y/atspi/accessible/root"), REF, 0, 2, ["org.a11y.atspi.Accessible",
        "org.a11y.atspi.Component"], "OK", 43, "press", STATES)
VALUES = {
    "(s)": [["name"], ["\u20ac" * 2000]],
    "(v)": [[("s", "label")], [("i", 12)], [("(so)", REF)], [("d", 0.5)]],
    "(a{sv})": [[[("Name", ("s", "OK"))]], [[]]],
    "(i)": [[3], [-1]],
    "(u)": [[62], [0xFFFFFFFF]],
    "(b)": [[True], [False]],
    "(t)": [[123456], [0]],
    "(au)": [[STATES], [[1]]],
    "(as)": [[["org.a11y.atspi.Accessible", "org.a11y.atspi.Text"]], [[]]],
    "((so))": [[REF], [NULL]],
    "((iiii))": [[(0, 0, 100, 20)], [(-2147483648, 5, 10, 10)]],
    "(ii)": [[0, 4], [5, 2]],
    "(a(so))": [[[REF, (":1.7", "/org/a11y/atspi/accessible/root")]], [[]]],
    "(a((so)(so)(so)iiassusau))": [[[ITEM]], [[ITEM, ITEM]]],
    "(a(uisbbu(iiii)(iiii)))": [[[WINDOW]], [[]]],
    "(a((so)a{sv}))": [[[TREE_ITEM]], [[TREE_ITEM, (REF, [])]], [[TREE_WRONG, TREE_FOREIGN]]],
}


# A value of each type a property holds.
PROPERTY = {"s": "label", "i": 12, "(so)": REF, "d": 0.5, "(iiii)": (-1, 2, 30, 40)}


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "reply")
    os.makedirs(directory, exist_ok=True)
    seeds = {}
    calls = table()
    for index, (reply_type, held) in enumerate(calls):
        signature = reply_type[1:-1]
        samples = VALUES.get(reply_type, [])
        if held is not None:
            samples = [[(held, PROPERTY[held])]] + [v for v in samples if v[0][0] != held][:1]
        if not samples:
            print(f"no sample replies of {reply_type}: add some to VALUES", file=sys.stderr)
            continue
        for n, values in enumerate(samples):
            mode = [TARGET, DAEMON, PEER_TO_PEER][n % 3]
            serial = 1 if mode == PEER_TO_PEER else 2
            seeds[f"{index:02}-valid-{n}"] = seed(
                mode, index, [message(2, serial, ASKED[mode], signature, values)])
        values = samples[0]
        # A bystander answers first, with the right serial; then the one asked does.
        seeds[f"{index:02}-forged-sender"] = seed(TARGET, index, [
            message(2, 2, ":1.66", signature, values),
            message(2, 2, ":1.5", signature, values)])
    # A reply to a serial never used, an error from the daemon, a wrong type, two calls.
    def first(reply_type):
        return next(i for i, (t, _) in enumerate(calls) if t == reply_type)
    seeds["90-foreign-serial"] = seed(TARGET, first("(s)"), [message(2, 9, ":1.5", "s", ["x"]),
                                                  message(2, 2, ":1.5", "s", ["y"])])
    seeds["91-daemon-error"] = seed(TARGET, first("(s)"), [
        message(3, 2, "org.freedesktop.DBus", "s", ["gone"],
                error="org.freedesktop.DBus.Error.ServiceUnknown")])
    seeds["92-wrong-type"] = seed(TARGET, first("(au)"), [message(2, 2, ":1.5", "as", [["x"]])])
    seeds["93-two-calls"] = seed(TARGET, first("(i)"), [message(2, 3, ":1.5", "i", [2]),
                                             message(2, 2, ":1.5", "i", [1])], calls=2, in_flight=2)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
