"""Card.as_agent: agent definitions whose structured output is the card; Card.as_event_tools."""

from __future__ import annotations

import asyncio
import dataclasses
import importlib
import inspect
import json
import pkgutil
import subprocess
import sys
import textwrap
import typing
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import pytest
from agents import Agent, AgentOutputSchema, FunctionTool, ModelSettings, Runner

import quorvel.fields
from quorvel.fields import card as card_module
from quorvel.fields.buttons.dialog_opener import DialogOpenerCard
from quorvel.fields.buttons.jump_link import JumpLinkCard
from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.types import AgentSubTask

PREAMBLE = (
    "\nYour task is to take either:\n\n1. A Figma design link, or\n2. A textual description of a UI component\n\n"
    "and generate a **JSON object** that exactly matches the schema provided. \n\n"
)
RULES = (
    "\n\nRules:\n- Fill in all Fields based on textual description provided by user.\n\n"
    "Below is the schema definition:\n        "
)


# dataclasses-jsonschema warns about field types it has no schema for (sub-task records, styles).
pytestmark = [
    pytest.mark.filterwarnings("ignore::UserWarning"),
    pytest.mark.filterwarnings("ignore::DeprecationWarning:dataclasses_jsonschema.*"),
]


# Card types declared here with typing objects, so the four rewritten forms are real types.
@dataclass
class Everything(Card):
    """Every kind of nested card."""

    title: str
    child: Card
    items: List[Card]
    by_key: Dict[str, Card]
    steps: typing.OrderedDict[str, Card]
    use_socketio_support: bool = False


@dataclass
class Plain(Card):
    """Only settings."""

    title: str = "t"
    count: int = 0
    ratio: float = 0.5
    sx: Optional[dict] = None


@dataclass
class Channelled(Card):
    label: str = ""
    centrifuge_channel: Optional[str] = None
    size: int = 1


@dataclass
class NotRewritten(Card):
    maybe: Optional[Card] = None
    box: Optional[BoxCard] = None

    @classmethod
    def json_schema(cls, embeddable=False):
        # The schema writer has no schema for the card base itself.
        return {"type": "object", "description": "dropped"}


@dataclass
class Defaults(Card):
    required: Card = field(metadata={"description": "needed"})
    none_default: Optional[str] = None
    from_factory: List[Card] = field(default_factory=list, metadata={"description": "many"})
    valued: int = field(default=3, metadata={"description": "lost"})
    ordered: typing.OrderedDict[str, Card] = field(default_factory=OrderedDict)
    use_mitt_support: bool = False


class Sub(BoxCard):  # not itself a record
    pass


class Undocumented(Card):  # neither a record nor documented
    pass


def schema_text(instructions: str) -> dict:
    return json.loads(instructions.partition(RULES)[2].lstrip("\n"))


def output_class(agent: Agent):
    t = agent.output_type
    return t.output_type if isinstance(t, AgentOutputSchema) else t


# -- the output type ----------------------------------------------------------------------


@dataclass
class EverythingBuiltin(Card):
    """Every kind of nested card, spelt with the classes themselves."""

    title: str
    child: Card
    items: list[Card]
    by_key: dict[str, Card]
    steps: OrderedDict[str, Card]
    use_socketio_support: bool = False


@pytest.mark.parametrize("card_type", [Everything, EverythingBuiltin])
def test_nested_cards_become_sub_tasks_in_a_derived_record(card_type):
    agent = card_type.as_agent()
    out = output_class(agent)
    assert out.__name__ == card_type.__name__ + "WithTasks" and out.__bases__ == (Card,)
    assert dataclasses.is_dataclass(out) and not issubclass(out, card_type)
    assert [(f.name, f.type) for f in dataclasses.fields(out)] == [
        ("title", str),
        ("child", AgentSubTask),
        ("items", List[AgentSubTask]),
        ("by_key", Dict[str, AgentSubTask]),
        ("steps", List[AgentSubTask]),
    ]
    assert out.__doc__ == card_type.__doc__ and agent.name == card_type.__name__
    # The derived record is a card record: camelCase output, sub-tasks as plain dictionaries.
    sub = AgentSubTask(card="BoxCard", input="a box")
    rec = out(title="x", child=sub, items=[sub], by_key={"k": sub}, steps=[])
    assert rec.to_dict()["byKey"] == {"k": {"card": "BoxCard", "input": "a box"}}


def test_a_card_of_settings_only_is_its_own_output_type():
    agent = Plain.as_agent()
    assert agent.name == "Plain"
    assert output_class(agent) is Plain


def test_fields_not_for_agents_alone_make_a_derived_record():
    out = output_class(Channelled.as_agent())
    assert out.__name__ == "ChannelledWithTasks"
    assert [(f.name, f.type) for f in dataclasses.fields(out)] == [("label", str), ("size", int)]


def test_optional_and_particular_card_fields_are_not_rewritten():
    agent = NotRewritten.as_agent()
    assert output_class(agent) is NotRewritten
    assert agent.instructions.endswith('\n\n{\n    "type": "object"\n}')


def test_defaults_are_carried_over():
    out = output_class(Defaults.as_agent())
    f = {x.name: x for x in dataclasses.fields(out)}
    assert list(f) == ["required", "none_default", "from_factory", "valued", "ordered"]
    assert f["required"].default is dataclasses.MISSING and f["required"].default_factory is dataclasses.MISSING
    assert dict(f["required"].metadata) == {"description": "needed"}
    assert f["none_default"].default is None
    assert f["from_factory"].default_factory is list and dict(f["from_factory"].metadata) == {"description": "many"}
    assert f["valued"].default == 3 and dict(f["valued"].metadata) == {}
    assert f["ordered"].type == List[AgentSubTask] and f["ordered"].default_factory is OrderedDict
    assert out(required=AgentSubTask("BoxCard", "b")).from_factory == []


@dataclass(kw_only=True)
class Headed(BoxCard):
    """A box with a heading that must be given."""

    heading: str
    level: int = field(default=1, metadata={"description": "lost"})


def test_keyword_only_fields_stay_keyword_only():
    # A required field after the box's defaults can only be declared keyword-only.
    out = output_class(Headed.as_agent())
    f = {x.name: x for x in dataclasses.fields(out)}
    assert [(n, x.kw_only) for n, x in f.items()] == [
        ("child", False), ("name", False), ("url", False), ("sx", False), ("heading", True), ("level", True)]
    assert f["heading"].default is dataclasses.MISSING and f["level"].default == 1
    assert dict(f["level"].metadata) == {}
    rec = out(AgentSubTask("BoxCard", "b"), heading="h")
    assert (rec.heading, rec.level) == ("h", 1)


def test_a_subtype_that_is_not_a_record_is_named_after_its_record_parent():
    agent = Sub.as_agent()
    out = output_class(agent)
    assert agent.name == "BoxCard" and out.__name__ == "SubWithTasks"
    assert [f.name for f in dataclasses.fields(out)] == ["child", "name", "url", "sx"]


class NotARecord(Card):
    pass


@pytest.mark.parametrize("base", [Card, InputCard, NotARecord])
def test_the_bases_have_no_record_to_be_agents_of(base):
    with pytest.raises(TypeError, match=rf"^{base.__qualname__} declares no card record: is it a @dataclass\?$"):
        base.as_agent()
    with pytest.raises(TypeError, match="declares no card record"):
        list(map(lambda t: t.as_agent(), [BoxCard, base, BoxCard]))


def test_called_on_a_card_it_acts_on_the_type():
    assert Plain().as_agent().name == "Plain"


def test_two_calls_make_two_derived_types():
    a, b = output_class(BoxCard.as_agent()), output_class(BoxCard.as_agent())
    assert a is not b and a.__name__ == b.__name__ == "BoxCardWithTasks"


def test_text_annotations_are_resolved_before_the_tests():
    # This module's annotations are text (from __future__ import annotations).
    assert dataclasses.fields(Everything)[1].type == "Card"
    assert dataclasses.fields(output_class(Everything.as_agent()))[1].type is AgentSubTask


# -- what the agent is given ------------------------------------------------------------------


def test_default_instructions_and_schema():
    agent = BoxCard.as_agent()
    out = output_class(agent)
    schema = out.json_schema(embeddable=False)
    schema.pop("description")
    expected = PREAMBLE + BoxCard.__doc__ + RULES + "\n\n" + json.dumps(schema, indent=4)
    assert agent.instructions == expected
    assert len(PREAMBLE) == 177 and len(RULES) == 118
    assert "\n        \n\n{" in agent.instructions


def test_the_schema_is_written_with_non_ascii_escaped():
    @dataclass
    class Greeting(Card):
        """Grüße."""

        text: str = "Café ✓"

    written = Greeting.as_agent().instructions.partition(RULES)[2]
    assert '"default": "Caf\\u00e9 \\u2713"' in written and "é" not in written
    assert Greeting.as_agent().instructions.startswith(PREAMBLE + "Grüße." + RULES)


def test_the_schema_never_carries_a_top_level_description():
    for card in (Plain, BoxCard, SequenceCard, JumpLinkCard):
        schema = schema_text(card.as_agent().instructions)
        assert "description" not in schema and schema["type"] == "object"


def test_an_undocumented_type_contributes_none():
    @dataclass
    class Leaf(Undocumented):
        x: int = 0

    Leaf.__doc__ = None
    agent = Leaf.as_agent()
    assert agent.instructions.startswith(PREAMBLE + "None" + RULES)

    @dataclass
    class Holder(Card):
        child: Card = None

    Holder.__doc__ = None
    assert output_class(Holder.as_agent()).__doc__ is None


@pytest.mark.parametrize("given", ["Make a box.", ""])
def test_instructions_given_replace_the_fixed_texts(given):
    agent = Plain.as_agent(instructions=given)
    schema = Plain.json_schema(embeddable=False)
    schema.pop("description")
    assert agent.instructions == given + "\n\n" + json.dumps(schema, indent=4)


def test_tools_mcp_servers_model_and_settings():
    tools, servers = [], []
    agent = Plain.as_agent(tools, servers, "some-model")
    assert agent.tools is tools and agent.mcp_servers is servers and agent.model == "some-model"
    assert isinstance(agent.model_settings, ModelSettings) and agent.model_settings.tool_choice == "auto"
    a, b = Plain.as_agent(), Plain.as_agent()
    assert a.tools == [] and a.tools is not b.tools and a.mcp_servers is not b.mcp_servers
    assert a.model == card_module.BASE_OPENAI_MODEL == "gpt-5-codex"


def test_the_default_model_is_the_one_declared_with_the_card(monkeypatch):
    monkeypatch.setattr(card_module, "BASE_OPENAI_MODEL", "other")
    assert Plain.as_agent().model == "gpt-5-codex"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"tools": ()}, "Argument 'tools' has incorrect type (expected list, got tuple)"),
        ({"mcp_servers": {}}, "Argument 'mcp_servers' has incorrect type (expected list, got dict)"),
        ({"model": None}, "Argument 'model' has incorrect type (expected str, got NoneType)"),
        ({"instructions": b"x"}, "Argument 'instructions' has incorrect type (expected str, got bytes)"),
    ],
)
def test_parameters_are_typed_exactly(kwargs, message):
    with pytest.raises(TypeError) as e:
        Plain.as_agent(**kwargs)
    assert str(e.value) == message


def test_the_signature_is_truthful():
    params = inspect.signature(Card.as_agent).parameters
    assert list(params) == ["tools", "mcp_servers", "model", "instructions"]
    assert params["model"].default == "gpt-5-codex" and params["tools"].default is None


def test_the_types_module_is_loaded_by_the_call_only():
    import subprocess
    import sys

    code = (
        "import sys; from quorvel.fields.card import Card;"
        "print('quorvel.types' in sys.modules);"
        "from quorvel.fields.buttons.jump_link import JumpLinkCard; JumpLinkCard.as_agent();"
        "print('quorvel.types' in sys.modules)"
    )
    r = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True)
    assert r.stdout.split() == ["False", "True"], r.stderr


# -- strict and non-strict output schemas -------------------------------------------------------


def test_the_output_schema_is_strict_where_it_can_be():
    t = JumpLinkCard.as_agent().output_type
    assert isinstance(t, AgentOutputSchema) and t.output_type is JumpLinkCard and t.is_strict_json_schema()


@pytest.mark.parametrize("card", [BoxCard, SequenceCard, Everything, Plain])
def test_free_dictionaries_and_maps_of_sub_tasks_get_the_non_strict_schema(card):
    # A free dictionary (sx) or a map of sub-tasks has no strict form: the library would
    # refuse the run before any request.
    t = card.as_agent().output_type
    assert isinstance(t, AgentOutputSchema) and not t.is_strict_json_schema()
    assert t.output_type is card or t.output_type.__name__ == card.__name__ + "WithTasks"


def test_a_type_the_library_cannot_describe_is_handed_on_as_it_is():
    # The library reports it when the agent runs.
    assert NotRewritten.as_agent().output_type is NotRewritten


# -- event tools ---------------------------------------------------------------------------


@dataclass
class Builders(Card):
    name: str = "b"
    create_field_event: str = "not callable"
    use_socketio_support: bool = True

    def create_documented_event(self, level: int) -> Any:
        """
        Send the level.

            Indented detail stays indented.
        """
        return self.create_event("documented", {"level": level})

    def create_plain_event(self, text: str, flag: bool = False):
        return self.create_event("plain", {"text": text, "flag": flag})

    def create_card_event(self, card: Card):
        return self.create_event("card", {"card": card})

    def create_event_helper(self):  # does not end in _event
        return None


@dataclass
class Inherits(Builders):
    def create_documented_event(self, level: int) -> Any:
        return super().create_documented_event(level)


def tools_by_name(card, **kw):
    return {t.name: t for t in card.as_event_tools(**kw)}


@pytest.mark.parametrize("card", [Plain(), BoxCard(Plain()), JumpLinkCard(name="j", title="t")])
def test_cards_without_builders_give_no_tools(card):
    assert card.as_event_tools() == []


def test_builders_become_tools_in_attribute_order():
    tools = Builders().as_event_tools()
    assert all(isinstance(t, FunctionTool) for t in tools)
    # The card builder cannot be described by a JSON schema and is left out.
    assert [t.name for t in tools] == ["create_documented_event", "create_plain_event"]
    doc, plain = tools
    assert doc.description == "Send the level.\n\n    Indented detail stays indented."
    assert plain.description == "Dispatch the `plain` event on `Builders`."
    assert plain.params_json_schema["properties"].keys() == {"text", "flag"}
    assert plain.params_json_schema["required"] == ["text"]
    assert not plain.strict_json_schema


def test_a_builder_without_its_own_documentation_takes_its_bases():
    assert tools_by_name(Inherits())["create_documented_event"].description.startswith("Send the level.")


def test_strict_mode_and_unschemable_builders():
    assert all(t.strict_json_schema for t in Builders().as_event_tools(1))
    with pytest.raises(Exception, match="Card"):
        Builders().as_event_tools(skip_unschemable=0)


def test_a_builder_whose_name_has_no_utf8_form():
    # An attribute name holding a lone surrogate (os.fsdecode of undecodable bytes, say)
    # once reached the attribute lookup as a null C string and crashed the interpreter.
    code = textwrap.dedent("""
        from dataclasses import dataclass
        from quorvel.fields.card import Card

        @dataclass
        class C(Card):
            name: str = "c"

        card = C()
        setattr(card, "create_\\udcff_event", lambda text="": card.create_event("x", {"text": text}))
        print([t.name for t in card.as_event_tools()])
    """)
    r = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("[]", "['create_\\udcff_event']")


def test_table_builders():
    table = TableCard(name="t", use_socketio_support=True)
    tools = table.as_event_tools()
    # Row builders take cards, which no JSON schema describes: only two of four remain.
    assert [t.name for t in tools] == ["create_clear_event", "create_del_row_event"]
    assert tools[0].description == "Dispatch the `clear` event on `TableCard`."
    names = [n for n in dir(table) if n.startswith("create_") and n.endswith("_event") and n != "create_event"]
    assert names == ["create_add_row_event", "create_clear_event", "create_del_row_event", "create_insert_row_event"]


def test_calling_a_tool_calls_the_builder_on_its_card():
    card = Builders(name="panel")
    tool = tools_by_name(card)["create_plain_event"]
    from agents.tool_context import ToolContext

    ctx = ToolContext(context=None, tool_name=tool.name, tool_call_id="c1", tool_arguments='{"text": "hi"}')
    out = asyncio.run(tool.on_invoke_tool(ctx, '{"text": "hi"}'))
    assert "qorplain_panel" in str(out) and "hi" in str(out)


def _card_types_with_builders():
    """Every card type of every card module installed, with its event builders."""
    found = {}
    for info in pkgutil.walk_packages(quorvel.fields.__path__, "quorvel.fields."):
        try:
            module = importlib.import_module(info.name)
        except ImportError:
            continue
        for value in vars(module).values():
            if isinstance(value, type) and issubclass(value, Card) and value.__module__ == info.name:
                names = [n for n in dir(value) if n.startswith("create_") and n.endswith("_event")
                         and n != "create_event" and callable(getattr(value, n))]
                if names:
                    found[value.__qualname__] = (value, names)
    return [pytest.param(v[0], v[1], id=k) for k, v in sorted(found.items())]


def _takes_cards(fn) -> bool:
    hints = typing.get_type_hints(fn)
    hints.pop("return", None)
    return any("Card" in str(t) for t in hints.values())


@pytest.mark.parametrize("card_type, builders", _card_types_with_builders())
def test_every_builder_of_every_card_module_is_a_truthful_tool(card_type, builders):
    card = card_type.__new__(card_type)  # only the type's builders are looked at
    tools = tools_by_name(card)
    for name in builders:
        fn = getattr(card_type, name)
        if _takes_cards(fn):
            continue  # cards have no JSON schema; such builders may be left out
        assert name in tools, name
        tool = tools[name]
        params = [p for p in inspect.signature(fn).parameters if p != "self"]
        assert list(tool.params_json_schema["properties"]) == params
        doc = inspect.getdoc(fn)
        middle = name[len("create_"):-len("_event")]
        assert tool.description == (doc or f"Dispatch the `{middle}` event on `{card_type.__name__}`.")


def test_dialog_opener_builder_runs_through_an_agent(llm):
    opener = DialogOpenerCard(name="dlg", fields=Plain(), use_socketio_support=True)
    llm.script("open it", {"title": "done"}, tool_calls=[("create_set_modal_visibility_event", {"visible": True})])

    @dataclass
    class Reply(Card):
        title: str = ""

    result = asyncio.run(Runner.run(Reply.as_agent(tools=opener.as_event_tools()), input="open it"))
    assert result.final_output == Reply(title="done")
    first, second = llm.requests
    assert [t["name"] for t in first.tools] == ["create_set_modal_visibility_event"]
    assert "qorsetModalVisibility_dlg" in second.tool_outputs[0]
