"""generate() of large card trees against other ways of writing the same dictionary.

    python bench/generate.py [--cards N] [--calls N] [--rounds N] [--quick]

Three trees of about N cards: cards declared in Python (a dashboard of panels of
metrics), cards declared in Python holding Enum members, dates, times, durations and
decimals, and the package's own C++ container cards around Python leaves; then one small
card. Each is written for the other routes too: a function building the same dictionary
by hand (checked to copy and share exactly the dicts and lists that generate() copies and
shares), pydantic's model_dump, msgspec's to_builtins and dataclasses-json's to_dict.
Every route's output is checked equal to generate()'s, then the routes are called in
rotated rounds and the ratios taken within each round. With the collector on, a route's
time includes a young-generation collection made while its output is still alive: the
work generate() leaves for after its call (it pauses the collector while it builds),
which the other routes do inside theirs. With the collector off, the conversion alone.

Then measurements without a baseline: BoxCards one by one, a tree of every container, a
table, and the resident memory over many generate() calls of the small card.
"""

import datetime
import decimal
import enum
import gc
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import msgspec
import psutil
import pydantic
from _rounds import Table, arguments, baseline, compare, containers, copied, ours, parse, same_sharing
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


# -- the same dictionaries written by hand, with generate()'s copying ---------------------


def metric_by_hand(m):
    return {"name": m.name, "label": m.label, "value": m.value, "unitName": m.unit_name,
            "useSocketioSupport": m.use_socketio_support, "tags": list(m.tags)}


def dashboard_by_hand(d):
    return {"card": "Dashboard", "data": {"name": d.name, "panels": [
        {"name": p.name, "title": p.title, "extraStyle": copied(p.extra_style),
         "metrics": [metric_by_hand(m) for m in p.metrics]} for p in d.panels]}}


def book_by_hand(b):
    return {"card": "Book", "data": {"name": b.name, "ledgers": [
        {"name": g.name, "opened": g.opened, "entries": [
            {"name": e.name, "status": e.status, "due": e.due, "bookedAt": e.booked_at, "amount": e.amount,
             "took": e.took} for e in g.entries]} for g in b.ledgers]}}


def enums_back(out):
    """msgspec's book output with its Enum values made members again, as the others give them."""
    for ledger in out["ledgers"]:
        for entry in ledger["entries"]:
            entry["status"] = Status(entry["status"])
    return {"card": "Book", "data": out}


def boxes_by_hand(u):
    return {"card": "UnionCard", "content": [
        {"card": "BoxCard", "content": {"card": "Metric", "data": metric_by_hand(b.child)},
         "data": {"name": b.name, "url": b.url, "sx": b.sx}} for b in u.fields],
        "data": {"name": u.name, "sx": u.sx}}


# -- timing ----------------------------------------------------------------------------


def report(table, title, routes, n_rounds):
    """The routes with the collector on (a young collection counted) and off."""
    for collector_on in (True, False):
        label = "collector on, young collection counted" if collector_on else "collector off"
        compare(f"{title}, {label}", routes, n_rounds, warm=1, collector=collector_on, young=collector_on, table=table)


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
    parser = arguments(__doc__, rounds=15)
    parser.add_argument("--cards", type=int, default=11001)
    parser.add_argument("--calls", type=int, default=1_000_000)
    args = parse(parser, quick=dict(cards=1101, calls=20_000, rounds=3))

    root, made = build(args.cards, Metric, Panel, Dashboard)
    proot, _ = build(args.cards, PMetric, PPanel, PDashboard)
    mroot, _ = build(args.cards, MMetric, MPanel, MDashboard)
    book, bmade = build_book(args.cards, Entry, Ledger, Book)
    pbook, _ = build_book(args.cards, PEntry, PLedger, PBook)
    mbook, _ = build_book(args.cards, MEntry, MLedger, MBook)
    union, pyd_union, msg_union, umade = build_boxes(args.cards)
    for card, by_hand in ((root, dashboard_by_hand), (book, book_by_hand), (union, boxes_by_hand)):
        assert same_sharing(card.generate(), by_hand(card), containers(card)), "the hand-written copying differs"

    def wrapped(name):
        return lambda out: {"card": name, "data": out}

    n = args.rounds
    table = Table("generate() of large card trees (ratio < 1: ours faster)")
    report(table, f"dashboard of panels of metrics, {made} cards", [
        ours("generate()", root.generate),
        baseline("by hand, the same copying", lambda: dashboard_by_hand(root)),
        baseline("pydantic model_dump(by_alias=True)", lambda: proot.model_dump(by_alias=True),
                 view=wrapped("Dashboard")),
        baseline("msgspec.to_builtins", lambda: msgspec.to_builtins(mroot), view=wrapped("Dashboard")),
        baseline("dataclasses-json to_dict()", lambda: {"card": "Dashboard", "data": root.to_dict()}),
    ], n)
    report(table, f"Enum members, dates, times, durations, decimals, {bmade} cards", [
        ours("generate()", book.generate),
        baseline("by hand, the same copying", lambda: book_by_hand(book)),
        baseline("pydantic model_dump(by_alias=True)", lambda: pbook.model_dump(by_alias=True), view=wrapped("Book")),
        # msgspec gives Enum members as their values; the others keep them.
        baseline("msgspec.to_builtins (Enum members as values)",
                 lambda: msgspec.to_builtins(mbook, builtin_types=MSGSPEC_KEPT),
                 view=enums_back),
        baseline("dataclasses-json to_dict()", lambda: {"card": "Book", "data": book.to_dict()}),
    ], n)
    report(table, f"C++ container cards: a union of {umade // 2} boxes around metrics, {umade} cards", [
        ours("generate()", union.generate),
        baseline("by hand, the same copying", lambda: boxes_by_hand(union)),
        baseline("pydantic model_dump(by_alias=True)", lambda: pyd_union.model_dump(by_alias=True)),
        baseline("msgspec.to_builtins", lambda: msgspec.to_builtins(msg_union)),
    ], n)

    small = Metric(name="small", label="x", value=1.0, tags=["t"])
    psmall = PMetric(name="small", label="x", value=1.0, tags=["t"])
    msmall = MMetric(name="small", label="x", value=1.0, tags=["t"])
    compare("small card", [
        ours("generate()", small.generate),
        baseline("by hand, the same copying", lambda: {"card": "Metric", "data": metric_by_hand(small)}),
        baseline("pydantic model_dump(by_alias=True)", lambda: psmall.model_dump(by_alias=True),
                 view=wrapped("Metric")),
        baseline("msgspec.to_builtins", lambda: msgspec.to_builtins(msmall), view=wrapped("Metric")),
        baseline("dataclasses-json to_dict()", lambda: {"card": "Metric", "data": small.to_dict()}),
    ], n, calls=max(1, args.calls // 100), warm=1, table=table)

    print()
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 100000))
    box_list = [BoxCard(Metric(name=f"m{i}"), name=f"b{i}") for i in range(args.cards // 2)]
    gens = [b.generate for b in box_list]
    t_box = per_call(lambda: [g() for g in gens])
    print(f"  {len(box_list)} BoxCards around a card   {t_box * 1e3:9.3f} ms   ({t_box / len(box_list) * 1e9:.0f} ns per box)")

    croot, cmade = build_containers(args.cards)
    t_cont = per_call(croot.generate)
    print(f"  container tree of {cmade} cards (union, sequence, carousel, switcher, choice gate)")
    print(f"    generate() {t_cont * 1e3:9.3f} ms   ({t_cont / cmade * 1e9:.0f} ns per card)")
    table_card = TableCard(name="table", rows=[[f"r{i}c{j}" for j in range(19)] + [Metric(name=f"t{i}")]
                                               for i in range(args.cards)])
    t_table = per_call(table_card.generate)
    print(f"    table of {args.cards} rows x 20 cells (19 text, 1 card): generate() {t_table * 1e3:.3f} ms")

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
