"""generate() of large card trees against other ways of writing the same dictionary.

    python bench/generate.py [--cards N] [--calls N] [--rounds N]

Three trees of about N cards: cards declared in Python (a dashboard of panels of
metrics), cards declared in Python holding Enum members, dates, times, durations and
decimals, and the package's own C++ container cards around Python leaves. Each has the same
records written for dataclasses-json's to_dict route, pydantic and msgspec. The routes of
a tree are warmed, then called in turn, in a rotating order, over many rounds; each
round's ratios are taken and their medians printed. With the collector on, a route's
time includes a young-generation collection made while its output is still alive: the
work generate() leaves for after its call (it pauses the collector while it builds),
which pydantic and msgspec do inside theirs. With the collector off, the conversion alone.

Then smaller measurements: BoxCards one by one, a tree of every container, a table,
a small card, and the resident memory over many generate() calls.
"""

import argparse
import datetime
import decimal
import enum
import gc
import os
import statistics
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import msgspec
import psutil
import pydantic
from pydantic.alias_generators import to_camel

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.carousel import CarouselCard
from quorvel.fields.containers.choice_gate import ChoiceGateCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.switcher import SwitcherCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.union import UnionCard


# -- the cards ---------------------------------------------------------------------------


@dataclass
class Metric(Card):
    name: Optional[str] = None
    label: str = ""
    value: float = 0.0
    unit_name: str = "ms"
    use_socketio_support: bool = False
    tags: List[str] = field(default_factory=list)


@dataclass
class Panel(Card):
    name: Optional[str] = None
    title: str = ""
    extra_style: Dict[str, Any] = field(default_factory=dict)
    metrics: List[Metric] = field(default_factory=list)


@dataclass
class Dashboard(Card):
    name: Optional[str] = None
    panels: List[Panel] = field(default_factory=list)


# -- the same records in pydantic and msgspec ------------------------------------------


class PMetric(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    label: str = ""
    value: float = 0.0
    unit_name: str = "ms"
    use_socketio_support: bool = False
    tags: List[str] = []


class PPanel(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    title: str = ""
    extra_style: Dict[str, Any] = {}
    metrics: List[PMetric] = []


class PDashboard(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    panels: List[PPanel] = []


class MMetric(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    label: str = ""
    value: float = 0.0
    unit_name: str = "ms"
    use_socketio_support: bool = False
    tags: List[str] = []


class MPanel(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    title: str = ""
    extra_style: Dict[str, Any] = {}
    metrics: List[MMetric] = []


class MDashboard(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    panels: List[MPanel] = []


# -- a tree of Enum members, dates, times, durations and decimals ------------------------


class Status(enum.Enum):
    OPEN = "open"
    LATE = "late"
    DONE = "done"


DAY = datetime.date(2024, 5, 17)
MOMENT = datetime.datetime(2024, 5, 17, 9, 30)


@dataclass
class Entry(Card):
    name: Optional[str] = None
    status: Status = Status.OPEN
    due: datetime.date = DAY
    booked_at: datetime.datetime = MOMENT
    amount: decimal.Decimal = decimal.Decimal("0")
    took: datetime.timedelta = datetime.timedelta(0)


@dataclass
class Ledger(Card):
    name: Optional[str] = None
    opened: datetime.date = DAY
    entries: List[Entry] = field(default_factory=list)


@dataclass
class Book(Card):
    name: Optional[str] = None
    ledgers: List[Ledger] = field(default_factory=list)


class PEntry(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    status: Status = Status.OPEN
    due: datetime.date = DAY
    booked_at: datetime.datetime = MOMENT
    amount: decimal.Decimal = decimal.Decimal("0")
    took: datetime.timedelta = datetime.timedelta(0)


class PLedger(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    opened: datetime.date = DAY
    entries: List[PEntry] = []


class PBook(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(alias_generator=to_camel, populate_by_name=True)
    name: Optional[str] = None
    ledgers: List[PLedger] = []


class MEntry(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    status: Status = Status.OPEN
    due: datetime.date = DAY
    booked_at: datetime.datetime = MOMENT
    amount: decimal.Decimal = decimal.Decimal("0")
    took: datetime.timedelta = datetime.timedelta(0)


class MLedger(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    opened: datetime.date = DAY
    entries: List[MEntry] = []


class MBook(msgspec.Struct, rename="camel"):
    name: Optional[str] = None
    ledgers: List[MLedger] = []


# msgspec keeps these as they are (as the other routes do); Enum members become their values.
MSGSPEC_KEPT = (datetime.date, datetime.datetime, datetime.timedelta, decimal.Decimal)


def build_book(n_cards, entry, ledger, book):
    ledgers, made, i = [], 1, 0
    statuses = list(Status)
    while made < n_cards:
        entries = [entry(name=f"e{i}_{j}", status=statuses[j % 3], due=DAY + datetime.timedelta(days=j),
                         amount=decimal.Decimal(j) / 4, took=datetime.timedelta(seconds=j)) for j in range(20)]
        ledgers.append(ledger(name=f"l{i}", entries=entries))
        made += len(entries) + 1
        i += 1
    return book(name="book", ledgers=ledgers), made


# -- the package's C++ containers, and the same output written for pydantic and msgspec --


class PLeafOut(pydantic.BaseModel):
    card: str = "Metric"
    data: PMetric


class PBoxData(pydantic.BaseModel):
    name: Optional[str] = None
    url: Optional[str] = None
    sx: Dict[str, Any] = {}


class PBoxOut(pydantic.BaseModel):
    card: str = "BoxCard"
    content: PLeafOut
    data: PBoxData


class PUnionData(pydantic.BaseModel):
    name: Optional[str] = None
    sx: Dict[str, Any] = {}


class PUnionOut(pydantic.BaseModel):
    card: str = "UnionCard"
    content: List[PBoxOut]
    data: PUnionData


class MLeafOut(msgspec.Struct):
    data: MMetric
    card: str = "Metric"


class MBoxData(msgspec.Struct):
    name: Optional[str] = None
    url: Optional[str] = None
    sx: Dict[str, Any] = {}


class MBoxOut(msgspec.Struct):
    content: MLeafOut
    data: MBoxData
    card: str = "BoxCard"


class MUnionData(msgspec.Struct):
    name: Optional[str] = None
    sx: Dict[str, Any] = {}


class MUnionOut(msgspec.Struct):
    content: List[MBoxOut]
    data: MUnionData
    card: str = "UnionCard"


def build_boxes(n_cards):
    """A union of boxes around metrics; the same output as pydantic and msgspec records."""
    count = (n_cards - 1) // 2
    metrics = [dict(name=f"m{i}", label=f"Metric {i}", value=i * 1.5, tags=["a"]) for i in range(count)]
    ours = UnionCard(fields=[BoxCard(Metric(**m), name=f"b{i}") for i, m in enumerate(metrics)], name="root")
    pyd = PUnionOut(content=[PBoxOut(content=PLeafOut(data=PMetric(**m)), data=PBoxData(name=f"b{i}"))
                             for i, m in enumerate(metrics)], data=PUnionData(name="root"))
    msg = MUnionOut(content=[MBoxOut(content=MLeafOut(data=MMetric(**m)), data=MBoxData(name=f"b{i}"))
                             for i, m in enumerate(metrics)], data=MUnionData(name="root"))
    return ours, pyd, msg, 1 + 2 * count


# -- timing ----------------------------------------------------------------------------


def timed(fn, collector_on):
    """Seconds for one call; with the collector on, a young collection with the output alive."""
    start = time.perf_counter()
    out = fn()
    if collector_on:
        gc.collect(0)
    elapsed = time.perf_counter() - start
    del out
    return elapsed


def rounds(routes, n_rounds, collector_on):
    """Median time of each route and median over rounds of each route's ratio to the first."""
    names = list(routes)
    for fn in routes.values():  # warm
        fn()
        fn()
    times = {n: [] for n in names}
    ratios = {n: [] for n in names}
    was_on = gc.isenabled()
    if not collector_on:
        gc.disable()
    try:
        for r in range(n_rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            this = {n: timed(routes[n], collector_on) for n in order}
            for n in names:
                times[n].append(this[n])
                ratios[n].append(this[n] / this[names[0]])
    finally:
        if was_on:
            gc.enable()
    return {n: (statistics.median(times[n]), statistics.median(ratios[n])) for n in names}


def report(title, routes, n_rounds):
    print(title)
    for collector_on in (True, False):
        result = rounds(routes, n_rounds, collector_on)
        base = result["generate()"][0]
        print(f"  collector {'on (young collection counted)' if collector_on else 'off'}:")
        for name, (t, ratio) in result.items():
            if name == "generate()":
                print(f"    {name:38s} {t * 1e3:9.3f} ms")
            elif name.startswith("msgspec"):
                print(f"    {name:38s} {t * 1e3:9.3f} ms   generate takes {1 / ratio:5.2f}x its time (target <= 1)")
            else:
                target = 100 if "to_dict" in name else 3
                print(f"    {name:38s} {t * 1e3:9.3f} ms   {ratio:7.2f}x generate's time (target >= {target}x)")


def build(n_cards, metric, panel, dashboard):
    per_panel = 20
    panels = []
    made = 1
    i = 0
    while made < n_cards:
        metrics = [
            metric(name=f"m{i}_{j}", label=f"Metric {j}", value=j * 1.5, tags=["a", "b"]) for j in range(per_panel)
        ]
        panels.append(panel(name=f"p{i}", title=f"Panel {i}", extra_style={"padding": "4px"}, metrics=metrics))
        made += per_panel + 1
        i += 1
    return dashboard(name="root", panels=panels), made


def build_containers(n_cards):
    """A union of sequences, carousels, switchers and choice gates of metrics."""
    groups, made, i = [], 1, 0
    while made < n_cards:
        metrics = [Metric(name=f"c{i}_{j}", label=f"Metric {j}", value=j * 1.5, tags=["a"]) for j in range(20)]
        kind = i % 4
        if kind == 0:
            groups.append(SequenceCard(fields=metrics, name=f"s{i}"))
        elif kind == 1:
            groups.append(CarouselCard(fields=metrics))
        elif kind == 2:
            groups.append(SwitcherCard(name=f"w{i}", fields={m.name: m for m in metrics}))
        else:
            groups.append(ChoiceGateCard(fields={"all": UnionCard(fields=metrics)}, variant="all"))
            made += 1
        made += len(metrics) + 1
        i += 1
    return UnionCard(fields=groups, name="root"), made


def per_call(fn, min_time=1.0):
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time and n >= 3:
            return elapsed / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cards", type=int, default=11001)
    ap.add_argument("--calls", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    root, made = build(args.cards, Metric, Panel, Dashboard)
    proot, _ = build(args.cards, PMetric, PPanel, PDashboard)
    mroot, _ = build(args.cards, MMetric, MPanel, MDashboard)

    ours = root.generate()
    library = {"card": "Dashboard", "data": root.to_dict()}
    assert ours == library
    assert ours["data"] == proot.model_dump(by_alias=True) == msgspec.to_builtins(mroot)

    boxes = BoxCard(Metric(name="leaf"))
    for i in range(args.cards - 1):
        boxes = BoxCard(boxes, name=f"b{i}") if i % 50 else BoxCard(Metric(name=f"m{i}"), name=f"b{i}")
    box_list = [BoxCard(Metric(name=f"m{i}"), name=f"b{i}") for i in range(args.cards // 2)]

    book, bmade = build_book(args.cards, Entry, Ledger, Book)
    pbook, _ = build_book(args.cards, PEntry, PLedger, PBook)
    mbook, _ = build_book(args.cards, MEntry, MLedger, MBook)
    assert book.generate() == {"card": "Book", "data": book.to_dict()}
    assert book.generate()["data"] == pbook.model_dump(by_alias=True)
    union, pyd_union, msg_union, umade = build_boxes(args.cards)
    assert union.generate() == pyd_union.model_dump(by_alias=True) == msgspec.to_builtins(msg_union)

    n = args.rounds
    report(f"cards declared in Python: {made} cards (dashboard of panels of metrics), {n} rounds", {
        "generate()": root.generate,
        "dataclasses-json to_dict route": lambda: {"card": "Dashboard", "data": root.to_dict()},
        "pydantic model_dump(by_alias=True)": lambda: proot.model_dump(by_alias=True),
        "msgspec.to_builtins": lambda: msgspec.to_builtins(mroot),
    }, n)
    report(f"cards of Enum members, dates, times, durations, decimals: {bmade} cards, {n} rounds", {
        "generate()": book.generate,
        "dataclasses-json to_dict route": lambda: {"card": "Book", "data": book.to_dict()},
        "pydantic model_dump(by_alias=True)": lambda: pbook.model_dump(by_alias=True),
        "msgspec.to_builtins (Enum as values)": lambda: msgspec.to_builtins(mbook, builtin_types=MSGSPEC_KEPT),
    }, n)
    report(f"C++ container cards: a union of {umade // 2} boxes around metrics ({umade} cards), {n} rounds", {
        "generate()": union.generate,
        "pydantic model_dump(by_alias=True)": lambda: pyd_union.model_dump(by_alias=True),
        "msgspec.to_builtins": lambda: msgspec.to_builtins(msg_union),
    }, n)

    sys.setrecursionlimit(max(sys.getrecursionlimit(), 100000))
    gens = [b.generate for b in box_list]
    t_box = per_call(lambda: [g() for g in gens])
    print(f"  {len(box_list)} BoxCards around a card   {t_box * 1e3:9.3f} ms   ({t_box / len(box_list) * 1e9:.0f} ns per box)")

    croot, cmade = build_containers(args.cards)
    t_cont = per_call(croot.generate)
    print(f"  container tree of {cmade} cards (union, sequence, carousel, switcher, choice gate)")
    print(f"    generate() {t_cont * 1e3:9.3f} ms   ({t_cont / cmade * 1e9:.0f} ns per card)")
    table = TableCard(name="table", rows=[[f"r{i}c{j}" for j in range(19)] + [Metric(name=f"t{i}")]
                                          for i in range(args.cards)])
    t_table = per_call(table.generate)
    print(f"    table of {args.cards} rows x 20 cells (19 text, 1 card): generate() {t_table * 1e3:.3f} ms")

    small = Metric(name="small", label="x", value=1.0, tags=["t"])
    psmall = PMetric(name="small", label="x", value=1.0, tags=["t"])
    msmall = MMetric(name="small", label="x", value=1.0, tags=["t"])
    s_ours = per_call(small.generate, 0.5)
    s_lib = per_call(lambda: {"card": "Metric", "data": small.to_dict()}, 0.5)
    s_pyd = per_call(lambda: psmall.model_dump(by_alias=True), 0.5)
    s_msg = per_call(lambda: msgspec.to_builtins(msmall), 0.5)
    print(f"small card: generate() {s_ours * 1e9:.0f} ns; library route {s_lib / s_ours:.1f}x slower, "
          f"pydantic {s_pyd / s_ours:.2f}x slower, generate is {s_ours / s_msg:.2f}x of msgspec")
    proc = psutil.Process(os.getpid())
    gc.collect()
    gen = small.generate
    for _ in range(10000):
        gen()
    before = proc.memory_info().rss
    start = time.perf_counter()
    for _ in range(args.calls):
        gen()
    elapsed = time.perf_counter() - start
    gc.collect()
    after = proc.memory_info().rss
    print(f"small card: {args.calls} generate() calls, {elapsed / args.calls * 1e9:.0f} ns per call")
    print(f"  resident memory before {before / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB, "
          f"growth {(after - before) / 2**10:.0f} KiB")


if __name__ == "__main__":
    main()
