// Card agents: an agent of the agents SDK whose structured output is a card type (nested
// cards as sub-tasks), and a card's event builders offered to an agent as tools.
#include "card.hpp"

#include <quorvel/agent.hpp>

namespace quorvel::card_module {

namespace {

const char *const AGENT_PREAMBLE =
    "\nYour task is to take either:\n\n1. A Figma design link, or\n2. A textual description of a UI component\n\n"
    "and generate a **JSON object** that exactly matches the schema provided. \n\n";
const char *const AGENT_RULES =
    "\n\nRules:\n- Fill in all Fields based on textual description provided by user.\n\n"
    "Below is the schema definition:\n        ";

// Whether a field's name is among the names not for agents.
bool not_for_agents(nb::handle not_agentic, nb::handle field) {
    nb::object name = field.attr("name");
    int has = PySequence_Contains(not_agentic.ptr(), name.ptr());
    if (has < 0) raise_current();
    return has;
}

// The derived output type: the card's fields less those not for agents, sub-task records
// in place of cards.
nb::object with_tasks_type(nb::handle cls, nb::handle fields, nb::handle not_agentic, nb::handle sub_task) {
    nb::object typing = nb::module_::import_("typing");
    nb::object dc = nb::module_::import_("dataclasses");
    nb::object missing = dc.attr("MISSING"), make_field = dc.attr("field");
    nb::object str = nb::borrow((PyObject *)&PyUnicode_Type);
    nb::list entries;
    for_each(fields, [&](nb::handle entry) {
        nb::handle f = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::object type = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (not_for_agents(not_agentic, f)) return;
        nb::object name = f.attr("name");
        switch (card_slot(type)) {
            case CardSlot::One: type = nb::borrow(sub_task); break;
            case CardSlot::List:
            case CardSlot::OrderedMap: type = typing.attr("List")[sub_task]; break;
            case CardSlot::Map: type = typing.attr("Dict")[nb::make_tuple(str, sub_task)]; break;
            case CardSlot::None: break;
        }
        nb::object dflt = f.attr("default"), factory = f.attr("default_factory");
        // A keyword-only field stays keyword-only: a required one may follow fields with
        // defaults only so, and the record facility would refuse the derived type.
        bool kw_only = f.attr("kw_only").is(nb::handle(Py_True));
        nb::dict kw;
        if (kw_only) kw["kw_only"] = true;
        if (!dflt.is(missing)) {
            if (!kw_only) {
                entries.append(nb::make_tuple(name, type, dflt));
                return;
            }
            kw["default"] = dflt;
        } else {
            if (!factory.is(missing)) kw["default_factory"] = factory;
            kw["metadata"] = f.attr("metadata");
        }
        entries.append(nb::make_tuple(name, type, make_field(**kw)));
    });
    nb::dict kw;
    kw["bases"] = nb::make_tuple(global("Card"));
    nb::object derived = dc.attr("make_dataclass")(nb::str("{}WithTasks").format(cls.attr("__name__")), entries, **kw);
    derived.attr("__doc__") = cls.attr("__doc__");
    // Text types that did not resolve are looked up where the card type was written.
    derived.attr("__module__") = cls.attr("__module__");
    return derived;
}

// The output type as the agents library takes it: the type under its output schema,
// strict where the strict form can describe the type, else not (free dictionaries and
// maps of sub-tasks have no strict form, and the library would refuse the run). Built
// once here, so that the library does not build it again for every turn of the run.
nb::object agent_output_type(nb::handle type) {
    nb::object schema = import_attr("agents", "AgentOutputSchema");
    try {
        return schema(type);
    } catch (nb::python_error &e) {
        if (!e.matches(import_attr("agents.exceptions", "UserError").ptr())) {
            if (e.matches(PyExc_Exception)) return nb::borrow(type);  // the library reports it when run
            throw;
        }
    }
    nb::dict kw;
    kw["strict_json_schema"] = false;
    return schema(type, **kw);
}

}  // namespace

nb::object as_agent(const Call &c) {
    nb::handle cls = c[0];
    nb::object name = record_class_name((PyTypeObject *)cls.ptr());
    nb::object sub_task = import_attr("quorvel.types", "AgentSubTask");
    nb::object tools = c[1].is_none() ? nb::object(nb::list()) : nb::borrow(c[1]);
    nb::object mcp_servers = c[2].is_none() ? nb::object(nb::list()) : nb::borrow(c[2]);
    nb::object instructions = nb::borrow(c[4]);
    if (instructions.is_none())
        instructions = nb::str(AGENT_PREAMBLE) + text_of(cls.attr("__doc__")) + nb::str(AGENT_RULES);

    nb::object not_agentic = global("NOT_AGENTIC_FIELDS");
    nb::list fields = agent_fields(cls);
    bool derived = false;
    for (nb::handle entry : fields) {
        if (card_slot(PyTuple_GET_ITEM(entry.ptr(), 1)) != CardSlot::None ||
            not_for_agents(not_agentic, PyTuple_GET_ITEM(entry.ptr(), 0))) {
            derived = true;
            break;
        }
    }
    nb::object adopted = derived ? with_tasks_type(cls, fields, not_agentic, sub_task) : nb::borrow(cls);

    nb::dict skw;
    skw["embeddable"] = false;
    nb::object schema = adopted.attr("json_schema")(**skw);
    if (PyDict_Check(schema.ptr()) && PyDict_DelItemString(schema.ptr(), "description") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
        PyErr_Clear();
    }
    nb::dict jkw;
    jkw["indent"] = 4;
    nb::object text = instructions + nb::str("\n\n") + import_attr("json", "dumps")(schema, **jkw);

    nb::dict mkw;
    mkw["tool_choice"] = "auto";
    nb::object settings = lazy_global("ModelSettings")(**mkw);
    nb::dict akw;
    akw["name"] = name;
    akw["instructions"] = text;
    akw["tools"] = tools;
    akw["mcp_servers"] = mcp_servers;
    akw["model"] = c[3];
    akw["output_type"] = agent_output_type(adopted);
    akw["model_settings"] = settings;
    return lazy_global("Agent")(**akw);
}

nb::object as_event_tools(const Call &c) {
    nb::handle self = c[0];
    bool strict = c[1].ptr() == Py_True, skip = c[2].ptr() == Py_True;
    nb::object function_tool = import_attr("agents", "function_tool");
    nb::object getdoc = import_attr("inspect", "getdoc");
    nb::list tools;
    nb::object names = check(PyObject_Dir(self.ptr()));
    for_each(names, [&](nb::handle name_h) {
        nb::str name = nb::borrow<nb::str>(name_h);
        if (!truthy(name.attr("startswith")("create_")) || !truthy(name.attr("endswith")("_event")) ||
            name.equal(nb::str("create_event")))
            return;
        nb::object builder = get_optional_attr(self, name);
        if (!builder.is_valid() || !PyCallable_Check(builder.ptr())) return;
        nb::object doc = getdoc(builder);
        nb::object description = doc;
        if (doc.is_none() || !truthy(doc)) {
            nb::object middle = name[nb::slice(7, -6)];
            description = nb::str("Dispatch the `{}` event on `{}`.")
                              .format(middle, nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
        }
        nb::dict kw;
        kw["name_override"] = name;
        kw["description_override"] = description;
        kw["strict_mode"] = nb::bool_(strict);
        try {
            tools.append(function_tool(builder, **kw));
        } catch (nb::python_error &e) {
            if (!skip || !e.matches(PyExc_Exception)) throw;
        }
    });
    return tools;
}


}  // namespace quorvel::card_module
