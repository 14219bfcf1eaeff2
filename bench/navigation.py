"""generate() of page cards against the same dictionary written in Python through dataclasses-json.

    python bench/navigation.py [--links N] [--calls N]

Prints the best time per call of each route over several rounds and their ratio, for a navigation bar with many
links (the links' own to_dict() is the library's) and a tour with many steps.
"""

import argparse
import time
from dataclasses import dataclass
from typing import Optional

from quorvel.fields.card import Card
from quorvel.fields.common.navigation import ContentLink, DropDown, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep


@dataclass
class Label(Card):
    name: Optional[str] = None
    text: str = ""


def bar_in_python(card):
    return {
        "card": "NavigationCard",
        "content": card.fields.generate(),
        "data": {
            "links": [link.to_dict() for link in card.links],
            "alignPriority": card.align_priority,
            "sx": card.sx,
            "sxMap": card.sxMap,
            "name": card.name,
        },
    }


def tour_in_python(card):
    def step(s):
        return {
            "target": s.target,
            "content": s.content if isinstance(s.content, str) else s.content.generate(),
            "showProgress": s.show_progress,
            "showSkipButton": s.show_skip_button,
            "placement": s.placement,
            "title": s.title,
            "styles": s.sxMap,
            "data": {"href": s.href},
        }

    return {
        "card": "OnboardingCard",
        "data": {"name": card.name, "steps": [step(s) for s in card.steps], "continuous": card.continuous, "runNow": card.run_now},
    }


def per_call(fn, calls, rounds=7):
    """The best time per call over several rounds (the machine may be busy)."""
    fn()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=200)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    dropdown = DropDown(DropDownOptions("0", "4px", False), {"items": [{"label": "a"}, {"label": "b"}]})
    links = []
    for i in range(args.links):
        if i % 10 == 9:
            links.append(ContentLink(f"c{i}", Label(f"l{i}", "shown")))
        else:
            links.append(Link(f"l{i}", f"/page/{i}", count=i, dropdown=dropdown if i % 3 == 0 else None, sx={"color": "red"}))
    bar = NavigationCard(Label("main", "content"), links, name="nav")
    assert bar.generate() == bar_in_python(bar)

    steps = [OnboardingStep(f"#t{i}", Label(f"s{i}") if i % 2 else f"text {i}", sxMap={"tooltip": {"color": "red"}}) for i in range(args.links)]
    tour = OnboardingCard("tour", steps)
    assert tour.generate() == tour_in_python(tour)

    for title, card, python in [("navigation bar", bar, bar_in_python), ("onboarding tour", tour, tour_in_python)]:
        ours = per_call(card.generate, args.calls)
        theirs = per_call(lambda: python(card), args.calls)
        print(f"{title}, {args.links} entries: generate {ours * 1e6:.1f} us, Python + dataclasses-json {theirs * 1e6:.1f} us, ratio {theirs / ours:.1f}x")


if __name__ == "__main__":
    main()
