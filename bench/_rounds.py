"""What every bench shares: routes timed in rounds, their outputs checked, the table.

A comparison is one operation done by several routes: ours, the baselines (what a user
would write instead: the standard library's route, a well-kept library's, a tool's) and
the floors (the physical work no route avoids: inflating the data, hashing it, writing the
same bytes to the page cache, copying the text once). Before timing, each route runs once
and its output, seen through its `view`, must equal ours (floors are not checked: they do
only part of the work). Then the routes run in rounds, one call each per round, in an
order turned by one place every round, so that the machine's load of the moment falls on
all of them alike; the ratio ours / theirs is taken within each round, and the table
gives its minimum, median and maximum over the rounds (< 1: ours is faster). Work left
for after a call (written files, old garbage) is done between calls and not timed: each
route's `after` gets its output (remove files there and sync, see `clear`), and before
every call the garbage is collected and the memory freed so far settled (`settle`).
Where routes build large outputs, compare(young=True) counts a young collection made
while the output is alive: a route that paused the collector leaves it for the caller's
next allocations, one that let it run paid inside.
"""

import argparse
import gc
import hashlib
import os
import shutil
import statistics
import time


def settle():
    """A full collection, then the C allocator's bookkeeping of what was freed done now:
    glibc keeps small freed blocks apart and merges them all only when a large block is
    next asked for, so the first route to ask for one after another route dropped a big
    tree would pay for that tree's merge. One large block asked for here takes that work
    out of the next call, whichever route it is."""
    gc.collect()
    bytearray(1 << 16)


class Route:
    """One way of doing the operation.

    run() does it and gives its output; before() (untimed) prepares a call, after(output)
    (untimed) cleans up after it; view(output) is what is compared with ours."""

    def __init__(self, name, run, kind="baseline", view=None, before=None, after=None):
        self.name, self.run, self.kind = name, run, kind
        self.view, self.before, self.after = view, before, after

    def call(self, calls=1, young=False):
        """Seconds per call of `calls` calls in a row, and the last output; with young, a
        young collection made while the output is alive is counted too."""
        if self.before:
            self.before()
        settle()
        run = self.run
        start = time.perf_counter()
        for _ in range(calls - 1):
            run()
        out = run()
        if young:
            gc.collect(0)
        took = time.perf_counter() - start
        return took / calls, out

    def done(self, out):
        if self.after:
            self.after(out)


def ours(name, run, **kw):
    return Route(name, run, "ours", **kw)


def baseline(name, run, **kw):
    return Route(name, run, "baseline", **kw)


def floor(name, run, **kw):
    return Route(name, run, "floor", **kw)


class Result:
    def __init__(self, operation, routes, times):
        self.operation, self.routes, self.times = operation, routes, times
        first = routes[0].name
        self.ratios = {r.name: [a / b for a, b in zip(times[first], times[r.name])] for r in routes[1:]}

    def median_time(self, name):
        return statistics.median(self.times[name])

    def ratio(self, name):
        """(min, median, max) over the rounds of ours / this route."""
        values = self.ratios[name]
        return min(values), statistics.median(values), max(values)


def compare(operation, routes, rounds, calls=1, warm=0, collector=True, young=False, same=None, table=None):
    """Check the routes' outputs against ours, then time them in rotated rounds.

    routes[0] is ours. In a round each route is called `calls` times in a row (before()
    and after() once around them) and timed per call; `warm` more untimed calls of each
    follow the checking call. With collector=False the cycle collector is off while the
    routes run. With young=True each timed call ends with a young collection while its
    output is still alive: the work that a route which paused the collector leaves for
    the caller's next allocations, and which a route that lets it run pays inside. The
    result is added to `table` (printed at once) when one is given."""
    assert routes[0].kind == "ours" and all(r.kind != "ours" for r in routes[1:])
    same = same or (lambda a, b: a == b)
    was_on = gc.isenabled()
    if not collector:
        gc.disable()
    try:
        expected = None
        for i, route in enumerate(routes):
            _, out = route.call()
            try:
                if route.kind != "floor":
                    seen = route.view(out) if route.view else out
                    if i == 0:
                        expected = seen
                    elif not same(expected, seen):
                        raise AssertionError(f"{operation}: {route.name} gives another output than {routes[0].name}")
                    del seen
            finally:
                route.done(out)
            del out
            for _ in range(warm):
                route.done(route.call(calls, young)[1])
        del expected
        times = {r.name: [] for r in routes}
        for r in range(rounds):
            turn = r % len(routes)
            for route in routes[turn:] + routes[:turn]:
                took, out = route.call(calls, young)
                route.done(out)
                del out
                times[route.name].append(took)
    finally:
        if was_on:
            gc.enable()
    result = Result(operation, routes, times)
    if table is not None:
        table.add(result)
    return result


def seconds(t):
    if t >= 1:
        return f"{t:.3f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.2f} ms"
    return f"{t * 1e6:.1f} us"


def ratio(x):
    return f"{x:.2f}" if x >= 0.1 else f"{x:.4f}"


class Table:
    """operation | baseline | ours/theirs min-median-max | median times | floor."""

    HEAD = ("operation", "baseline", "ours/theirs min–median–max", "ours / theirs (median)", "floor (ours/floor median)")

    def __init__(self, title=None):
        self.rows = []
        if title:
            print(title)
        self.line(self.HEAD)
        self.line(["---"] * len(self.HEAD))

    @staticmethod
    def line(cells):
        print("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |", flush=True)

    def add(self, result):
        ours_name = result.routes[0].name
        t_ours = result.median_time(ours_name)
        bases = [r for r in result.routes[1:] if r.kind == "baseline"]
        floors = [r for r in result.routes[1:] if r.kind == "floor"]
        operation = f"{result.operation} ({ours_name}, {len(result.times[ours_name])} rounds)"
        for i in range(max(len(bases), len(floors), 1)):
            cells = [operation if i == 0 else "", "", "", "", ""]
            if i < len(bases):
                b = bases[i]
                lo, mid, hi = result.ratio(b.name)
                cells[1] = b.name
                cells[2] = "–".join(map(ratio, (lo, mid, hi)))
                cells[3] = f"{seconds(t_ours)} / {seconds(result.median_time(b.name))}"
            elif i == 0:
                cells[3] = seconds(t_ours)
            if i < len(floors):
                f = floors[i]
                cells[4] = f"{f.name}: {seconds(result.median_time(f.name))} ({ratio(result.ratio(f.name)[1])})"
            self.rows.append(cells)
            self.line(cells)


def arguments(doc, rounds):
    """A parser with --rounds and --quick (also QUORVEL_BENCH_QUICK=1) for a bench to extend."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=rounds, help="rounds of every comparison")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few rounds: a check that the bench still runs")
    return parser


def parse(parser, quick):
    """The arguments; in quick mode every option left at its default takes its value in `quick`."""
    args = parser.parse_args()
    if args.quick or os.environ.get("QUORVEL_BENCH_QUICK") == "1":
        args.quick = True
        for name, value in quick.items():
            if getattr(args, name) == parser.get_default(name):
                setattr(args, name, value)
    return args


def clear(path):
    """Remove the file or tree, then write out what is dirty: the pages of a removed file
    are dropped unwritten, so no route's write-back falls into the next route's time (and
    removing them before they are written spares the file system's block discards)."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    os.sync()


def tree(path):
    """{relative path: (size, SHA-256)} of every file below path, to check unpacked archives."""
    found = {}
    for folder, _, files in os.walk(path):
        for name in files:
            full = os.path.join(folder, name)
            digest = hashlib.sha256()
            with open(full, "rb") as f:
                while chunk := f.read(1 << 20):
                    digest.update(chunk)
            found[os.path.relpath(full, path)] = (os.path.getsize(full), digest.hexdigest())
    return found


def write_bytes(path, data, piece=1 << 20):
    """The page-cache write of data into a new file, in pieces as a copy loop writes."""
    view = memoryview(data)
    with open(path, "wb") as f:
        for i in range(0, len(view), piece):
            f.write(view[i:i + piece])
    return path


def containers(value, seen=None):
    """The ids of the dicts and lists reachable from value's dataclass fields, lists and dicts."""
    seen = set() if seen is None else seen
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, (dict, list)):
            if id(v) in seen:
                continue
            seen.add(id(v))
            stack.extend(v.values() if isinstance(v, dict) else v)
        elif hasattr(v, "__dataclass_fields__"):
            stack.extend(getattr(v, f, None) for f in v.__dataclass_fields__)
    return seen


def same_sharing(a, b, source):
    """Whether two equal outputs share the same of their dicts and lists with the source
    (ids from `containers`): a route copying what ours copies and sharing what ours shares."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if isinstance(x, (dict, list)):
            if (id(x) in source) != (id(y) in source):
                return False
            stack.extend(((x[k], y[k]) for k in x) if isinstance(x, dict) else zip(x, y))
    return True


def copied(value):
    """A new copy of nested dicts and lists (the leaves shared): what a route written by
    hand does to copy what ours copies."""
    if type(value) is dict:
        return {k: copied(v) for k, v in value.items()}
    if type(value) is list:
        return [copied(v) for v in value]
    return value
