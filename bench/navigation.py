"""generate() of page cards against the same dictionaries written by hand in Python.

    python bench/navigation.py [--links N] [--calls N] [--rounds N] [--quick]

A navigation bar of N links (link records with styles and drop-down panels, and content
links showing a card) and an onboarding tour of N steps. generate() copies each link's
style and drop-down content (nested dicts and lists made anew) and shares the bar's own
style dictionaries and the steps' styles with the card. The baselines build the same
dictionary with a function written for these cards: once with the same copying (checked:
every dict and list of the output is new or shared exactly where generate()'s is) and once
sharing every nested value with the card (what a user may write when the output is not
changed afterwards). Each route is timed over --calls calls per round.
"""

from dataclasses import dataclass
from typing import Optional

from _rounds import Table, arguments, baseline, compare, containers, copied, ours, parse, same_sharing

from quorvel.fields.card import Card
from quorvel.fields.common.navigation import ContentLink, DropDown, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep


@dataclass
class Label(Card):
    name: Optional[str] = None
    text: str = ""


def bar_by_hand(card, copy):
    links = []
    for link in card.links:
        if type(link) is ContentLink:
            links.append({"id": link.id, "content": link.content.generate(), "align": link.align})
            continue
        dropdown = link.dropdown
        if dropdown is not None:
            o = dropdown.options
            dropdown = {"options": {"shiftX": o.shift_x, "shiftY": o.shift_y, "followCursor": o.follow_cursor},
                        "content": copy(dropdown.content)}
        links.append({"id": link.id, "href": link.href, "active": link.active, "align": link.align,
                      "title": link.title, "imageUrl": link.image_url, "altImageUrl": link.alt_image_url,
                      "count": link.count, "dropdown": dropdown, "sx": copy(link.sx)})
    return {
        "card": "NavigationCard",
        "content": card.fields.generate(),
        "data": {"links": links, "alignPriority": card.align_priority, "sx": card.sx, "sxMap": card.sxMap,
                 "name": card.name},
    }


def tour_by_hand(card):
    steps = [{"target": s.target, "content": s.content if type(s.content) is str else s.content.generate(),
              "showProgress": s.show_progress, "showSkipButton": s.show_skip_button, "placement": s.placement,
              "title": s.title, "styles": s.sxMap, "data": {"href": s.href}} for s in card.steps]
    return {"card": "OnboardingCard",
            "data": {"name": card.name, "steps": steps, "continuous": card.continuous, "runNow": card.run_now}}


def main():
    parser = arguments(__doc__, rounds=15)
    parser.add_argument("--links", type=int, default=200)
    parser.add_argument("--calls", type=int, default=200)
    args = parse(parser, quick=dict(calls=20, rounds=5))

    dropdown = DropDown(DropDownOptions("0", "4px", False), {"items": [{"label": "a"}, {"label": "b"}]})
    links = []
    for i in range(args.links):
        if i % 10 == 9:
            links.append(ContentLink(f"c{i}", Label(f"l{i}", "shown")))
        else:
            links.append(Link(f"l{i}", f"/page/{i}", count=i, dropdown=dropdown if i % 3 == 0 else None,
                              sx={"color": "red"}))
    bar = NavigationCard(Label("main", "content"), links, name="nav", sx={"height": "48px"},
                         sxMap={"nav": {"gap": "8px"}})
    steps = [OnboardingStep(f"#t{i}", Label(f"s{i}") if i % 2 else f"text {i}", sxMap={"tooltip": {"color": "red"}})
             for i in range(args.links)]
    tour = OnboardingCard("tour", steps)

    for card, by_hand in ((bar, lambda: bar_by_hand(bar, copied)), (tour, lambda: tour_by_hand(tour))):
        assert same_sharing(card.generate(), by_hand(), containers(card)), "the hand-written copying differs"

    table = Table("generate() against hand-written dictionaries (ratio < 1: ours faster)")
    compare(f"navigation bar, {args.links} links", [
        ours("NavigationCard.generate()", bar.generate),
        baseline("by hand, the same copying", lambda: bar_by_hand(bar, copied)),
        baseline("by hand, sharing nested values", lambda: bar_by_hand(bar, lambda v: v)),
    ], args.rounds, calls=args.calls, table=table)
    compare(f"onboarding tour, {args.links} steps", [
        ours("OnboardingCard.generate()", tour.generate),
        baseline("by hand (generate() copies nothing here either)", lambda: tour_by_hand(tour)),
    ], args.rounds, calls=args.calls, table=table)


if __name__ == "__main__":
    main()
