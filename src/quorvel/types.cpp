// The agent side of the card model: the catalogue of cards an agent may hand work to and
// the sub-task record that stands for a nested card in an agent's output; the runner
// (types/runner.cpp) and the request-handler parameter markers (types/handlers.cpp) are
// registered here.
#include "types/types.hpp"

using namespace quorvel;
using namespace quorvel::types_module;

namespace {

// The same wording stands in SUB_TASK_DOC_TEMPLATE, under its input attribute; a change to one has
// to be made in the other to keep them alike.
const char *const INPUT_DESCRIPTION =
    "Human-readable technical task description that provides the necessary instructions for the agent to "
    "correctly configure a UI component on the specified Card. It can contain code but it MUST contain human "
    "readable descriptions about UI.";

// These are names, not types: each is looked up in the module's globals when the catalogue is
// asked for, so a card added here must also be imported in the module body below. Their order is
// also the order of the descriptions in AgentSubTask's documentation.
const char *const CATALOGUE[] = {"MarkupViewCard",  "BoxCard",        "SequenceCard",
                                 "JumpLinkCard",    "CopyTriggerCard", "FormSenderCard"};

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

nb::object get_available_cards(const Call &) {
    nb::list cards;
    for (const char *name : CATALOGUE) {
        // Looked up anew on each call, so a card rebound in the module's globals is the one handed
        // out. The lookup itself sets no exception for a missing name, so the NameError is raised
        // here.
        PyObject *card = PyDict_GetItemString(G.ptr(), name);
        if (!card) raise(PyExc_NameError, "name '%s' is not defined", name);
        cards.append(nb::handle(card));
    }
    return cards;
}

// The catalogue's descriptions: each card's documentation before its first "Fields".
nb::dict cards_descriptions() {
    // Runs while the module is being imported, and any exception here makes that import fail. It
    // reaches the catalogue through the module's global function, which must already be
    // registered.
    nb::dict out;
    for_each(global("get_available_cards")(), [&](nb::handle card) {
        nb::object doc = card.attr("__doc__");
        nb::str marker("Fields");
        // A card without documentation has None here, for which the containment test raises
        // TypeError; that is passed on rather than taken as "no marker".
        int has = PySequence_Contains(doc.ptr(), marker.ptr());
        if (has < 0) raise_current();
        // Leaves only this card out of the descriptions and goes on with the next one.
        if (!has) return;
        // Cuts at the first "Fields" wherever it stands, even within a sentence: "A
        // box.\n\nFields:\n    x" gives "A box." once stripped, but "Fields of a form" gives an
        // empty description.
        nb::object head = doc[nb::slice(nb::int_(0), doc.attr("index")(marker), nb::none())];
        out[card.attr("__name__")] = head.attr("strip")();
    });
    return out;
}

const char *const SUB_TASK_DOC_TEMPLATE =
    "\nRepresents a sub-task associated with a specific card.\n"
    "\n"
    "Attributes:\n"
    "    card (AnyCardName): The card to which this sub-task belongs.\n"
    "    input (str): Human-readable technical task description that provides the necessary instructions for the "
    "agent to correctly configure a UI component on the specified Card. It can contain code but it MUST contain "
    "human readable descriptions about UI.\n"
    "\n"
    "Cards descriptions:\n"
    "{cards_descriptions}\n";

}  // namespace

// Set when the module is initialised and read by get_available_cards; it is a bare handle that
// owns nothing.
nb::handle quorvel::types_module::G;

QUORVEL_MODULE(types, m) {
    G = m.globals();
    // The extra reference keeps the globals dictionary alive for as long as G may be used, since
    // the handle does not hold one.
    G.inc_ref();
    m.import_module("asyncio");
    m.import_module("inspect");
    m.import("agents", "Runner");
    m.import("fastapi", "Request");
    m.import("fastapi", "Response");
    m.import("quorvel.fields.card", "Card");
    m.import("quorvel.fields.common.empty", "EmptyCard");
    // The six catalogue cards have to be bound before cards_descriptions runs further down; a
    // missing one would end the import with a NameError.
    m.import("quorvel.fields.common.markup_view", "MarkupViewCard");
    m.import("quorvel.fields.containers.box", "BoxCard");
    m.import("quorvel.fields.containers.sequence", "SequenceCard");
    m.import("quorvel.fields.buttons.jump_link", "JumpLinkCard");
    m.import("quorvel.fields.buttons.copy_trigger", "CopyTriggerCard");
    m.import("quorvel.fields.buttons.form_sender", "FormSenderCard");

    m.set("AnyCard", m.get("Any"));
    m.set("AnyCardName", m.eval("Literal['MarkupViewCard', 'TextCard', 'BoxCard', 'SequenceCard', 'JumpLinkCard', "
                                "'CopyTriggerCard', 'FormSenderCard', 'SecurityCodeCard', 'PasswordCard', "
                                "'CheckboxCard']"));
    m.set("MAX_SUBTASK_DEPTH", nb::int_(8));

    m.function({"get_available_cards", {}, get_available_cards, "List[Type[Card]]",
                "The card types an agent may hand work to, in catalogue order (a new list)."});

    nb::dict input_meta;
    input_meta["description"] = INPUT_DESCRIPTION;
    nb::object sub_task = Record(m, "AgentSubTask")
                              .text_annotations()
                              .add(field("card", "AnyCardName"))
                              .add(field("input", "str"))
                              .metadata(input_meta)
                              .async_method({"propagate",
                                             {Param("self"), Param("kwargs", "Any").var_keyword()},
                                             propagate,
                                             "Card",
                                             "Fill the named catalogue card with its own agent, given this task."})
                              .build();

    // Has to come after both the card imports and the registration of get_available_cards, as it
    // calls that function and reads each card's documentation.
    nb::dict descriptions = cards_descriptions();
    m.set("CardsDescriptions", descriptions);
    nb::list blocks;
    // Each block is the card's name, a colon and its description on the next line; the join below
    // puts a blank line between blocks, in catalogue order.
    for (auto [name, text] : descriptions) blocks.append(nb::str("{}:\n{}").format(name, text));
    nb::str joined = nb::borrow<nb::str>(nb::str("\n\n").attr("join")(blocks));
    // The documentation is filled in on the finished class. A plain replacement touches only the
    // placeholder, so braces in a card's description come through unchanged.
    sub_task.attr("__doc__") = nb::str(SUB_TASK_DOC_TEMPLATE).attr("replace")("{cards_descriptions}", joined);

    Record(m, "CardRunner")
        .dataclass(false)
        .doc("Fills a card type through its agent, and the cards nested in it through theirs.")
        .classmethod({"run",
                      {Param("cls"), Param("starting_card", "Type[Card]"), Param("input", "str", Check::Str),
                       Param("kwargs", "Any").var_keyword()},
                      run,
                      "Card",
                      "Run the card type's agent on the task text; sub-tasks in its output are filled by the "
                      "agents of the cards they name.",
                      true})
        .build();
    declare_handler_markers(m);
}
