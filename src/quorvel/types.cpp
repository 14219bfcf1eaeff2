// The agent side of the card model: the catalogue of cards an agent may hand work to,
// the sub-task record that stands for a nested card in an agent's output, the runner
// that fills a card and its sub-tasks through agents, and the markers and signature
// of request-handler parameters.
#include <quorvel/agent.hpp>
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

const char *const INPUT_DESCRIPTION =
    "Human-readable technical task description that provides the necessary instructions for the agent to "
    "correctly configure a UI component on the specified Card. It can contain code but it MUST contain human "
    "readable descriptions about UI.";

const char *const CATALOGUE[] = {"MarkupViewCard",  "BoxCard",        "SequenceCard",
                                 "JumpLinkCard",    "CopyTriggerCard", "FormSenderCard"};

// The module's globals (a handle: the module lives as long as the process).
nb::handle G;

nb::object global(const char *name) { return G[name]; }

nb::object print_line(nb::handle value) { return import_attr("builtins", "print")(value); }

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

nb::object get_available_cards(const Call &) {
    nb::list cards;
    for (const char *name : CATALOGUE) {
        PyObject *card = PyDict_GetItemString(G.ptr(), name);
        if (!card) raise(PyExc_NameError, "name '%s' is not defined", name);
        cards.append(nb::handle(card));
    }
    return cards;
}

// ---------------------------------------------------------------------------
// Sub-tasks and the runner
// ---------------------------------------------------------------------------

// How deep sub-tasks nest: the run of the card a caller asked for is level 1, each
// sub-task one level below the run that expands it.
PyObject *depth_var() {
    static PyObject *var = nullptr;  // leaked on purpose: lives as long as the process
    if (!var) {
        nb::object zero = nb::int_(0);
        var = PyContextVar_New("quorvel_agent_depth", zero.ptr());
        if (!var) raise_current();
    }
    return var;
}

// Enters one level of nesting for a run: refused past MAX_SUBTASK_DEPTH, else the level
// is set in the running context until leave().
nb::object enter_level() {
    PyObject *current = nullptr;
    if (PyContextVar_Get(depth_var(), nullptr, &current) < 0) raise_current();
    nb::object depth = nb::steal(current);
    long level = PyLong_AsLong(depth.ptr()) + 1;
    if (level == 0 && PyErr_Occurred()) raise_current();
    nb::object limit = global("MAX_SUBTASK_DEPTH");
    long max = PyLong_AsLong(limit.ptr());
    if (max == -1 && PyErr_Occurred()) raise_current();
    if (level > max)
        raise(PyExc_RecursionError, "Sub-tasks nested deeper than %ld levels (MAX_SUBTASK_DEPTH)", max);
    nb::object lv = nb::int_(level);
    return check(PyContextVar_Set(depth_var(), lv.ptr()));
}

void leave_level(nb::handle token) {
    if (PyContextVar_Reset(depth_var(), token.ptr()) < 0) raise_current();
}

// sub_task.propagate(**kwargs)
nb::object propagate_of(nb::handle sub_task, nb::handle kwargs) {
    nb::object propagate = sub_task.attr("propagate");
    return check(PyObject_Call(propagate.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// Runs each sub-task of a list field together; results in element order, errors in
// place of the cards that failed.
nb::object gather_sub_tasks(nb::handle value, nb::handle kwargs) {
    nb::list coros;
    try {
        for_each(value, [&](nb::handle sub_task) { coros.append(propagate_of(sub_task, kwargs)); });
    } catch (...) {
        // The coroutines made before the failure never run.
        for (nb::handle coro : coros) call_method(coro, "close");
        throw;
    }
    nb::dict kw;
    kw["return_exceptions"] = true;
    nb::object gather = import_attr("asyncio", "gather");
    return check(PyObject_Call(gather.ptr(), nb::tuple(coros).ptr(), kw.ptr()));
}

// The cards of a list field: ordinary errors are reported and dropped, and so is a
// sub-task that was cancelled on its own (the run itself was not, or gather would have
// raised); anything else ends the run.
nb::object kept_results(nb::handle results) {
    nb::object cancelled = import_attr("asyncio", "CancelledError");
    nb::list cards;
    for_each(results, [&](nb::handle r) {
        if (PyObject_IsInstance(r.ptr(), PyExc_Exception) == 1) {
            print_line(r);
            return;
        }
        if (PyObject_IsInstance(r.ptr(), cancelled.ptr()) == 1) {
            print_line(check(PyObject_Repr(r.ptr())));
            return;
        }
        if (PyExceptionInstance_Check(r.ptr())) {
            restore_exception(r);
            raise_current();
        }
        cards.append(r);
    });
    return cards;
}

// The awaitables of a run are made outside the coroutine bodies: what a body holds across
// an await must be among its roots, where the cycle collector sees it.

// Runner.run(starting_card.as_agent(**kwargs), input=input)
nb::object agent_run(nb::handle starting_card, nb::handle input, nb::handle kwargs) {
    nb::object as_agent = starting_card.attr("as_agent");
    nb::object agent = check(PyObject_Call(as_agent.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    nb::dict kw;
    kw["input"] = input;
    nb::object run = global("Runner").attr("run");
    return check(PyObject_Call(run.ptr(), nb::make_tuple(agent).ptr(), kw.ptr()));
}

// Whether an agent's output is a derived record that holds sub-tasks.
bool holds_sub_tasks(nb::handle output) {
    nb::object type_name = nb::handle((PyObject *)Py_TYPE(output.ptr())).attr("__name__");
    return truthy(type_name.attr("endswith")("WithTasks"));
}

// The card type built from the output's dictionary with the filled cards put in.
nb::object rebuilt(nb::handle starting_card, nb::handle output, nb::handle propagated) {
    nb::object data = record_to_dict(output);
    check(PyDict_Update(data.ptr(), propagated.ptr()));
    nb::dict kw;
    kw["infer_missing"] = true;
    return starting_card.attr("from_dict")(data, **kw);
}

// roots: (starting_card, input, kwargs, kept)
Coro run_body(nb::handle starting_card, nb::handle input, nb::handle kwargs, nb::handle kept) {
    nb::handle token = keep(kept, enter_level());
    try {
        nb::handle output = keep(kept, (co_await await(agent_run(starting_card, input, kwargs))).attr("final_output"));
        if (!holds_sub_tasks(output)) {
            leave_level(token);
            co_return nb::borrow(output);
        }
        nb::handle propagated = keep(kept, nb::dict());
        nb::handle fields = keep(kept, agent_fields(starting_card));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
            nb::handle entry = PyList_GET_ITEM(fields.ptr(), i);
            CardSlot slot = card_slot(PyTuple_GET_ITEM(entry.ptr(), 1));
            if (slot != CardSlot::One && slot != CardSlot::List) continue;
            nb::handle name = keep(kept, nb::object(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)).attr("name")));
            nb::handle value = keep(kept, check(PyObject_GetAttr(output.ptr(), name.ptr())));
            print_line(value);
            if (slot == CardSlot::One) {
                bool failed = false;
                try {
                    nb::object card = co_await await(propagate_of(value, kwargs));
                    check(PyDict_SetItem(propagated.ptr(), name.ptr(), card.ptr()));
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed = true;
                }
                // A failed sub-task leaves an empty card in its place.
                if (failed) check(PyDict_SetItem(propagated.ptr(), name.ptr(), global("EmptyCard")().ptr()));
            } else {
                nb::object results = co_await await(gather_sub_tasks(value, kwargs));
                check(PyDict_SetItem(propagated.ptr(), name.ptr(), kept_results(results).ptr()));
            }
        }
        nb::object card = rebuilt(starting_card, output, propagated);
        leave_level(token);
        co_return card;
    } catch (...) {
        // Leave the level in the run's own context, keeping the error in flight.
        if (PyContextVar_Reset(depth_var(), token.ptr()) < 0) PyErr_Clear();
        throw;
    }
}

nb::object run(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[1], c[2], c[3], nb::list());
    return make_coroutine(run_body(roots[0], roots[1], roots[2], roots[3]), "run", "CardRunner.run", roots);
}

// CardRunner.run(starting_card=<the catalogue card the sub-task names>, input=..., **kwargs)
nb::object nested_run(nb::handle sub_task, nb::handle kwargs) {
    nb::dict by_name;
    for_each(global("get_available_cards")(), [&](nb::handle card) { by_name[card.attr("__name__")] = card; });
    nb::object name = sub_task.attr("card");
    PyObject *card = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
    if (!card) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
        raise_current();
    }
    nb::dict kw;
    kw["starting_card"] = nb::handle(card);
    kw["input"] = sub_task.attr("input");
    check(PyDict_Update(kw.ptr(), kwargs.ptr()));
    nb::object run = global("CardRunner").attr("run");
    return check(PyObject_Call(run.ptr(), nb::tuple().ptr(), kw.ptr()));
}

// roots: (sub-task, kwargs)
Coro propagate_body(nb::handle self, nb::handle kwargs) { co_return co_await await(nested_run(self, kwargs)); }

nb::object propagate(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], c[1]);
    return make_coroutine(propagate_body(roots[0], roots[1]), "propagate", "AgentSubTask.propagate", roots);
}

// ---------------------------------------------------------------------------
// Handler parameter markers and signatures
// ---------------------------------------------------------------------------

nb::object parsed_init(const Call &c) {
    nb::setattr(c[0], "default", c[1]);
    return nb::none();
}

nb::object raw_init(const Call &c) {
    nb::setattr(c[0], "default", c[1]);
    nb::setattr(c[0], "alias", c[2]);
    return nb::none();
}

bool annotated_with(nb::handle params, nb::handle type) {
    for (nb::handle p : params)
        if (p.attr("annotation").is(type)) return true;
    return false;
}

nb::object get_rich_signature(const Call &c) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object signature = inspect.attr("signature")(c[0]);
    nb::list params(signature.attr("parameters").attr("values")());
    if (params.size() && nb::str(params[0].attr("name")).equal(nb::str("self"))) params.attr("pop")(0);
    nb::object Parameter = inspect.attr("Parameter");
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    auto put_front = [&](const char *name, nb::handle annotation) {
        nb::dict kw;
        kw["annotation"] = annotation;
        params.attr("insert")(0, Parameter(name, kind, **kw));
    };
    bool has_response = annotated_with(params, global("Response"));
    if (!has_response) put_front("response", global("Response"));
    bool has_request = annotated_with(params, global("Request"));
    if (!has_request) put_front("request", global("Request"));
    nb::dict kw;
    kw["parameters"] = params;
    kw["return_annotation"] = signature.attr("return_annotation");
    nb::object rich = inspect.attr("Signature")(**kw);
    return nb::make_tuple(rich, nb::bool_(has_request), nb::bool_(has_response));
}

// The catalogue's descriptions: each card's documentation before its first "Fields".
nb::dict cards_descriptions() {
    nb::dict out;
    for_each(global("get_available_cards")(), [&](nb::handle card) {
        nb::object doc = card.attr("__doc__");
        nb::str marker("Fields");
        int has = PySequence_Contains(doc.ptr(), marker.ptr());
        if (has < 0) raise_current();
        if (!has) return;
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

QUORVEL_MODULE(types, m) {
    G = m.globals();
    G.inc_ref();
    m.import_module("asyncio");
    m.import_module("inspect");
    m.import("agents", "Runner");
    m.import("fastapi", "Request");
    m.import("fastapi", "Response");
    m.import("quorvel.fields.card", "Card");
    m.import("quorvel.fields.common.empty", "EmptyCard");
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

    nb::dict descriptions = cards_descriptions();
    m.set("CardsDescriptions", descriptions);
    nb::list blocks;
    for (auto [name, text] : descriptions) blocks.append(nb::str("{}:\n{}").format(name, text));
    nb::str joined = nb::borrow<nb::str>(nb::str("\n\n").attr("join")(blocks));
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

    Record(m, "ParsedQorField")
        .dataclass(false)
        .doc("Force parsing through card.parse() from child_loc, even if the default behavior would skip it.")
        .method({"__init__", {Param("self"), Param("default", "Any").def(nb::handle(Py_Ellipsis))}, parsed_init,
                 "None"})
        .build();
    Record(m, "RawQorField")
        .dataclass(false)
        .doc("Skip card.parse() and pass the raw form value, even if the param name is in child_loc.")
        .method({"__init__",
                 {Param("self"), Param("default", "Any").def_none(),
                  Param("alias", "Optional[str]", Check::Str).def_none()},
                 raw_init, "None"})
        .build();

    m.function({"get_rich_signature", {Param("method", "Callable")}, get_rich_signature,
                "Tuple[inspect.Signature, bool, bool]",
                "The handler's public signature, with request and response parameters in front unless it "
                "declares them, and whether it declares each (has_request, has_response)."});
}
