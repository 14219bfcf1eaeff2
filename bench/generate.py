"""generate() of a large card tree against other ways of writing the same dictionary.

    python bench/generate.py [--cards N] [--calls N]

Prints the time per call of each route and the ratios, then the resident memory
before and after many generate() calls on a small card.
"""

import argparse
import gc
import os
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
    ap.add_argument("--cards", type=int, default=12000)
    ap.add_argument("--calls", type=int, default=1_000_000)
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

    print(f"tree: {made} cards (dashboard of panels of metrics)")
    t_ours = per_call(root.generate)
    t_lib = per_call(lambda: {"card": "Dashboard", "data": root.to_dict()}, min_time=3.0)
    t_pyd = per_call(lambda: proot.model_dump(by_alias=True))
    t_msg = per_call(lambda: msgspec.to_builtins(mroot))
    print(f"  generate()                          {t_ours * 1e3:9.3f} ms")
    print(f"  dataclasses-json to_dict route      {t_lib * 1e3:9.3f} ms   ratio {t_lib / t_ours:7.1f}x (target >= 100x)")
    print(f"  pydantic model_dump(by_alias=True)  {t_pyd * 1e3:9.3f} ms   ratio {t_pyd / t_ours:7.2f}x (target >= 3x)")
    print(f"  msgspec.to_builtins                 {t_msg * 1e3:9.3f} ms   ratio {t_ours / t_msg:7.2f}x of msgspec (target <= 1.2x)")

    # The same routes with the cycle collector off for all of them: the cost of the
    # conversion alone (generate() pauses the collector while it builds its output).
    gc.disable()
    try:
        c_ours = per_call(root.generate)
        c_pyd = per_call(lambda: proot.model_dump(by_alias=True))
        c_msg = per_call(lambda: msgspec.to_builtins(mroot))
    finally:
        gc.enable()
    print("  with the cycle collector off for every route:")
    print(f"    generate() {c_ours * 1e3:.3f} ms, pydantic {c_pyd * 1e3:.3f} ms ({c_pyd / c_ours:.2f}x), "
          f"msgspec {c_msg * 1e3:.3f} ms (generate is {c_ours / c_msg:.2f}x of msgspec)")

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
