"""quorvel.types: the card catalogue, sub-tasks and the card runner (run end to end by the
agents SDK against the local model server), and the handler-parameter markers."""

import asyncio
import dataclasses
import inspect
import json
import typing
from dataclasses import dataclass
from typing import Literal

import pytest
from agents.exceptions import ModelBehaviorError
from fastapi import Request, Response

import quorvel.types as types
from quorvel.fields.buttons.copy_trigger import CopyTriggerCard
from quorvel.fields.buttons.form_sender import FormSenderCard
from quorvel.fields.buttons.jump_link import JumpLinkCard
from quorvel.fields.card import Card
from quorvel.fields.common.empty import EmptyCard
from quorvel.fields.common.markup_view import MarkupViewCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.types import (
    AgentSubTask,
    CardRunner,
    CardsDescriptions,
    ParsedQorField,
    RawQorField,
    get_available_cards,
    get_rich_signature,
)

CATALOGUE = [MarkupViewCard, BoxCard, SequenceCard, JumpLinkCard, CopyTriggerCard, FormSenderCard]
NAMES = ["MarkupViewCard", "TextCard", "BoxCard", "SequenceCard", "JumpLinkCard", "CopyTriggerCard",
         "FormSenderCard", "SecurityCodeCard", "PasswordCard", "CheckboxCard"]
INPUT_DESCRIPTION = (
    "Human-readable technical task description that provides the necessary instructions for the agent to correctly "
    "configure a UI component on the specified Card. It can contain code but it MUST contain human readable "
    "descriptions about UI."
)
BOX = (
    "Represents a UI card displaying a wrapper around another card component, allowing for custom styling and "
    "optional navigation.\n"
    '    The frontend consumes these fields to render a container (the "BoxCard") with user-specified appearance '
    "(`sx`), an optional\n"
    "    display name, and navigation behavior based on the provided URL."
)
SEQUENCE = (
    "Represents a UI card displaying a sequence of child cards as a grouped container\n"
    "    in the frontend. The `SequenceCard` is designed for scenarios where multiple UI\n"
    "    elements or cards need to be displayed together in order. Its serialized data is\n"
    "    consumed by frontend React components, which render the card using the provided\n"
    "    fields, display name, and styling."
)
JUMP_LINK = (
    "Represents a UI card displaying a button that redirects the user to a specified URL\n"
    '    when clicked. This dataclass defines the backend data model for a "Jump Link Card",\n'
    "    whose properties are consumed by the frontend for rendering and behavior.\n"
    "\n"
    "    The card is typically used in web dashboards or portals, allowing users to navigate\n"
    "    to external links or internal application routes. Field values control button text,\n"
    "    link target, optional icon display, and custom styles.\n"
    "\n"
    "    Dependencies:\n"
    "        - dataclasses: Provides the `@dataclass` decorator and the `field` function.\n"
    "        - typing: Uses `Literal` and `Optional` for precise type annotations.\n"
    "        - Card: Inherits from a base card interface or class, from the same backend codebase."
)


# dataclasses-jsonschema warns about field types it has no schema for (sub-task records, styles).
pytestmark = [
    pytest.mark.filterwarnings("ignore::UserWarning"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:dataclasses_jsonschema.*"),
]


def run(card, text, **kw):
    return asyncio.run(CardRunner.run(card, text, **kw))


def link(name, title="Go", url="/go"):
    return {"name": name, "title": title, "url": url, "icon_url": None, "icon_position": "start", "sx": {}}


def box(child, name="box"):
    return {"child": child, "name": name, "url": None, "sx": {}}


def task(card, text):
    return {"card": card, "input": text}


# -- the catalogue ----------------------------------------------------------------------------


def test_card_names_and_catalogue():
    assert typing.get_origin(types.AnyCardName) is Literal and list(typing.get_args(types.AnyCardName)) == NAMES
    a, b = get_available_cards(), get_available_cards()
    assert a == b == CATALOGUE and a is not b
    a.clear()
    assert get_available_cards() == CATALOGUE
    assert types.AnyCard is typing.Any


def test_the_catalogue_is_looked_up_by_name_at_every_call(monkeypatch):
    monkeypatch.delattr(types, "CopyTriggerCard")
    with pytest.raises(NameError):
        get_available_cards()


def test_card_descriptions_stop_at_the_first_fields_heading():
    assert CardsDescriptions == {"BoxCard": BOX, "SequenceCard": SEQUENCE, "JumpLinkCard": JUMP_LINK}
    assert "Field values control" in CardsDescriptions["JumpLinkCard"]


def test_the_sub_task_record():
    fields = dataclasses.fields(AgentSubTask)
    assert [(f.name, f.type) for f in fields] == [("card", "AnyCardName"), ("input", "str")]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert dict(fields[1].metadata) == {"description": INPUT_DESCRIPTION}
    assert AgentSubTask.__bases__ == (object,) and not issubclass(AgentSubTask, Card)
    sub = AgentSubTask("BoxCard", "a box")
    assert sub == AgentSubTask(card="BoxCard", input="a box")
    assert repr(sub) == "AgentSubTask(card='BoxCard', input='a box')"
    assert typing.get_type_hints(AgentSubTask) == {"card": types.AnyCardName, "input": str}


def test_the_sub_task_documentation_lists_the_card_descriptions():
    assert AgentSubTask.__doc__ == (
        "\nRepresents a sub-task associated with a specific card.\n\nAttributes:\n"
        "    card (AnyCardName): The card to which this sub-task belongs.\n"
        f"    input (str): {INPUT_DESCRIPTION}\n\nCards descriptions:\n"
        f"BoxCard:\n{BOX}\n\nSequenceCard:\n{SEQUENCE}\n\nJumpLinkCard:\n{JUMP_LINK}\n"
    )


# -- runs ----------------------------------------------------------------------------------


def test_a_card_that_is_its_own_output_comes_back_as_the_model_wrote_it(llm, capsys):
    llm.script("a docs link", link("docs", "Docs", "/docs"))
    card = run(JumpLinkCard, "a docs link")
    assert card == JumpLinkCard(name="docs", title="Docs", url="/docs")
    assert capsys.readouterr().out == ""
    (seen,) = llm.requests
    assert seen.instructions == JumpLinkCard.as_agent().instructions
    assert seen.model == "gpt-5-codex" and seen.strict is True
    assert seen.schema["properties"]["response"]["$ref"].endswith("JumpLinkCard")


def test_markup_is_rebuilt_from_its_derived_record(llm, capsys):
    llm.script("greeting", {"name": "hello", "html": "<p>Hi</p>"})
    card = run(MarkupViewCard, "greeting")
    assert type(card) is MarkupViewCard and (card.name, card.html) == ("hello", "<p>Hi</p>")
    assert card.use_socketio_support is False and card.centrifuge_channel is None
    assert capsys.readouterr().out == ""
    (seen,) = llm.requests
    written = json.loads(seen.instructions.partition("Below is the schema definition:\n        ")[2])
    assert set(written["properties"]) == {"name", "html"}
    assert set(seen.schema["$defs"]["MarkupViewCardWithTasks"]["properties"]) == {"name", "html"}


@pytest.mark.parametrize("llm", ["responses", "chat_completions"], indirect=True)
def test_nested_sub_tasks_are_filled_by_their_cards_agents(llm, capsys):
    llm.script("page", box(task("SequenceCard", "steps"), name="page"))
    llm.script("steps", {"fields": [task("BoxCard", "inner"), task("TextCard", "a text"),
                                    task("JumpLinkCard", "second")], "name": "steps", "sx": {}})
    llm.script("inner", box(task("JumpLinkCard", "first"), name="inner"), delay=0.3)
    llm.script("first", link("first"))
    llm.script("second", link("second"), delay=0.3)
    card = run(BoxCard, "page")
    assert card == BoxCard(
        SequenceCard([BoxCard(JumpLinkCard(name="first", title="Go", url="/go"), name="inner"),
                      JumpLinkCard(name="second", title="Go", url="/go")], name="steps"),
        name="page")
    assert capsys.readouterr().out.splitlines() == [
        "AgentSubTask(card='SequenceCard', input='steps')",
        "[AgentSubTask(card='BoxCard', input='inner'), AgentSubTask(card='TextCard', input='a text'), "
        "AgentSubTask(card='JumpLinkCard', input='second')]",
        "AgentSubTask(card='JumpLinkCard', input='first')",
        "'TextCard'",
    ]
    # The elements of the list ran together; the text card never reached the model.
    assert llm.max_in_flight == 2
    assert sorted(llm.inputs()) == ["first", "inner", "page", "second", "steps"]
    assert {r.api for r in llm.requests} == {"responses" if llm.requests[0].api == "responses" else "chat"}
    inner, second = (next(r for r in llm.requests if r.input == n) for n in ("inner", "second"))
    assert inner.started < second.finished and second.started < inner.finished


def test_what_reaches_the_model_for_a_card_with_sub_tasks(llm):
    llm.script("page", box(task("MarkupViewCard", "text")))
    llm.script("text", {"name": "t", "html": "<b>x</b>"})
    run(BoxCard, "page")
    seen = llm.requests[0]
    assert seen.instructions == BoxCard.as_agent().instructions
    assert seen.instructions.startswith(PREAMBLE_START) and "\n        \n\n{\n    " in seen.instructions
    # The output schema describes the sub-task record with its documentation.
    sub = seen.schema["$defs"]["AgentSubTask"]
    assert sub["description"] == inspect.cleandoc(AgentSubTask.__doc__)
    assert sub["properties"]["input"]["description"] == INPUT_DESCRIPTION
    assert sub["properties"]["card"]["enum"] == NAMES
    assert seen.strict is False


PREAMBLE_START = "\nYour task is to take either:\n\n1. A Figma design link"


@dataclass(kw_only=True)
class HeadedBox(BoxCard):
    heading: str


def test_a_card_with_keyword_only_fields_runs(llm, capsys):
    llm.script("headed", {**box(task("JumpLinkCard", "leaf")), "heading": "Top"})
    llm.script("leaf", link("leaf"))
    card = run(HeadedBox, "headed")
    assert card == HeadedBox(JumpLinkCard(name="leaf", title="Go", url="/go"), name="box", heading="Top")
    assert llm.requests[0].schema["$defs"]["HeadedBoxWithTasks"]["required"] == ["child", "heading"]


@dataclass
class Shelf(Card):
    items: list[Card] = dataclasses.field(default_factory=list)


def test_a_list_of_cards_spelt_with_the_list_class_is_expanded(llm, capsys):
    llm.script("shelf", {"items": [task("JumpLinkCard", "leaf")]})
    llm.script("leaf", link("leaf"))
    assert run(Shelf, "shelf") == Shelf([JumpLinkCard(name="leaf", title="Go", url="/go")])


def test_a_sub_task_outside_the_catalogue_leaves_an_empty_card(llm, capsys):
    llm.script("page", box(task("TextCard", "a text")))
    card = run(BoxCard, "page")
    assert type(card.child) is EmptyCard and card.child.generate() == {"card": "EmptyCard", "data": {}}
    assert capsys.readouterr().out == "AgentSubTask(card='TextCard', input='a text')\n"
    assert llm.inputs() == ["page"]


def test_a_missing_sub_task_leaves_an_empty_card(llm, capsys):
    @dataclass
    class Holder(Card):
        title: str = ""
        child: Card = None

    llm.script("holder", {"title": "t"})
    card = run(Holder, "holder")
    assert card.title == "t" and type(card.child) is EmptyCard
    assert capsys.readouterr().out == "None\n"


def test_failing_sub_tasks(llm, capsys):
    llm.script("page", {"fields": [task("JumpLinkCard", "ok"), task("JumpLinkCard", "down"),
                                   task("JumpLinkCard", "garbled")], "name": None, "sx": {}})
    llm.script("ok", link("ok"))
    llm.script("down", status=500)
    llm.script("garbled", text='{"response": {"name": ')
    card = run(SequenceCard, "page")
    assert [c.name for c in card.fields] == ["ok"]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and "scripted failure" in lines[1] and "Invalid JSON" in lines[2]

    llm.reset()
    llm.script("single", box(task("JumpLinkCard", "down")))
    llm.script("down", status=500)
    assert type(run(BoxCard, "single").child) is EmptyCard


def test_a_malformed_answer_fails_the_run(llm):
    llm.script("page", text="not json at all")
    with pytest.raises(ModelBehaviorError):
        run(BoxCard, "page")


def test_an_empty_list_runs_nothing(llm, capsys):
    llm.script("page", {"fields": [], "name": "s", "sx": {"gap": 1}})
    card = run(SequenceCard, "page")
    assert card == SequenceCard([], name="s", sx={"gap": 1})
    assert capsys.readouterr().out == "[]\n" and llm.inputs() == ["page"]


def test_options_reach_every_level(llm):
    llm.script("page", box(task("BoxCard", "inner")))
    llm.script("inner", box(task("JumpLinkCard", "leaf")))
    llm.script("leaf", link("leaf"))
    run(BoxCard, "page", model="tiny-model", instructions="Build it.")
    assert [r.model for r in llm.requests] == ["tiny-model"] * 3
    assert all(r.instructions.startswith("Build it.\n\n{") for r in llm.requests)


def test_nesting_is_bounded(llm, monkeypatch, capsys):
    monkeypatch.setattr(types, "MAX_SUBTASK_DEPTH", 3)
    llm.script("again", box(task("BoxCard", "again")))  # a model that nests for ever
    card = run(BoxCard, "again")
    assert type(card.child.child) is BoxCard and type(card.child.child.child) is EmptyCard
    assert llm.inputs() == ["again"] * 3
    # The bound is per run: a new run starts at the top again.
    llm.requests.clear()
    run(BoxCard, "again")
    assert len(llm.requests) == 3


def test_the_default_bound_stops_a_list_that_nests_for_ever(llm, capsys):
    llm.script("again", {"fields": [task("SequenceCard", "again")], "name": None, "sx": {}})
    card = run(SequenceCard, "again")
    depth = 0
    while card.fields:
        (card,) = card.fields
        depth += 1
    assert depth == types.MAX_SUBTASK_DEPTH - 1 == 7
    assert "nested deeper than 8 levels" in capsys.readouterr().out


def test_cancelling_a_run_cancels_its_sub_tasks(llm):
    llm.script("page", {"fields": [task("JumpLinkCard", "slow"), task("JumpLinkCard", "slow")], "sx": {}})
    llm.script("slow", link("slow"), delay=5)

    async def main():
        running = asyncio.ensure_future(CardRunner.run(SequenceCard, "page"))
        while llm.in_flight < 2:
            await asyncio.sleep(0.01)
        running.cancel()
        with pytest.raises(asyncio.CancelledError):
            await running
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        await asyncio.sleep(0)
        assert all(t.done() for t in others)

    asyncio.run(main())


def test_sub_tasks_cancelled_on_their_own_are_never_handed_on(llm, capsys):
    llm.script("page", {"fields": [task("JumpLinkCard", "slow"), task("JumpLinkCard", "quick")], "sx": {}})
    llm.script("slow", link("slow"), delay=5)
    llm.script("quick", link("quick"))

    async def main():
        running = asyncio.ensure_future(CardRunner.run(SequenceCard, "page"))
        while not any(r.input == "slow" for r in llm.requests) or llm.in_flight < 1:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        for t in asyncio.all_tasks():
            coro = t.get_coro()
            if getattr(coro, "__qualname__", "") == "AgentSubTask.propagate" and not t.done():
                t.cancel()
        return await running

    card = asyncio.run(main())
    assert [c.name for c in card.fields] == ["quick"]
    assert "CancelledError" in capsys.readouterr().out


def test_run_arguments(llm):
    with pytest.raises(TypeError, match="Argument 'input' has incorrect type"):
        CardRunner.run(BoxCard, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'temperature'"):
        run(BoxCard, "page", temperature=1)
    assert llm.requests == []
    assert list(inspect.signature(CardRunner.run).parameters) == ["starting_card", "input", "kwargs"]
    coro = CardRunner.run(BoxCard, "x")
    assert asyncio.iscoroutine(coro)
    coro.close()


# -- propagate --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["TextCard", "SecurityCodeCard", "PasswordCard", "CheckboxCard"])
def test_propagate_refuses_cards_outside_the_catalogue(name, llm):
    with pytest.raises(KeyError) as e:
        asyncio.run(AgentSubTask(name, "x").propagate())
    assert e.value.args == (name,) and llm.requests == []


def test_propagate_runs_the_named_card_with_the_options(llm):
    llm.script("leaf", link("leaf"))
    card = asyncio.run(AgentSubTask("JumpLinkCard", "leaf").propagate(model="m2"))
    assert card.name == "leaf" and llm.requests[0].model == "m2"
    with pytest.raises(TypeError):
        AgentSubTask("JumpLinkCard", "leaf").propagate(1)


# -- handler markers and signatures ---------------------------------------------------------------


def test_markers():
    assert ParsedQorField().default is ... and ParsedQorField(3).default == 3
    assert ParsedQorField(default=None).default is None
    raw = RawQorField()
    assert (raw.default, raw.alias) == (None, None)
    raw = RawQorField(1, alias="field-name")
    assert (raw.default, raw.alias) == (1, "field-name")
    with pytest.raises(TypeError, match="Argument 'alias' has incorrect type"):
        RawQorField(alias=5)
    assert ParsedQorField.__doc__ == (
        "Force parsing through card.parse() from child_loc, even if the default behavior would skip it."
    )
    assert RawQorField.__doc__ == "Skip card.parse() and pass the raw form value, even if the param name is in child_loc."
    assert not dataclasses.is_dataclass(ParsedQorField) and not dataclasses.is_dataclass(RawQorField)


class SubResponse(Response):
    pass


class Handlers:
    def plain(self, name: str) -> dict: ...

    def with_request(self, req: Request, data): ...

    def with_both(self, res: Response, req: Request, x=1): ...

    def not_self(this, y): ...

    def sub_response(self, r: SubResponse): ...


def shape(sig):
    return [(p.name, p.annotation, p.kind) for p in sig.parameters.values()]


POK = inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize("method", [Handlers.plain, Handlers().plain])
def test_rich_signature_adds_request_and_response(method):
    sig, has_request, has_response = get_rich_signature(method)
    assert shape(sig) == [("request", Request, POK), ("response", Response, POK), ("name", str, POK)]
    assert sig.return_annotation is dict and (has_request, has_response) == (False, False)


def test_rich_signature_keeps_what_the_method_declares():
    sig, has_request, has_response = get_rich_signature(Handlers.with_request)
    assert [p.name for p in sig.parameters.values()] == ["response", "req", "data"]
    assert (has_request, has_response) == (True, False)
    sig, has_request, has_response = get_rich_signature(Handlers.with_both)
    assert [p.name for p in sig.parameters.values()] == ["res", "req", "x"] and has_request and has_response
    sig, *_ = get_rich_signature(Handlers.not_self)
    assert [p.name for p in sig.parameters.values()] == ["request", "response", "this", "y"]
    sig, has_request, has_response = get_rich_signature(Handlers.sub_response)
    assert [p.name for p in sig.parameters.values()] == ["request", "response", "r"] and not has_response


def test_rich_signature_errors():
    def clash(self, response: str): ...

    with pytest.raises(ValueError):
        get_rich_signature(clash)
    with pytest.raises(TypeError):
        get_rich_signature(3)
