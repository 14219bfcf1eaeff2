// The card model: the Card and InputCard bases, the card output dictionary, lookup
// and routing by name, copies and JSON Patch differences, compiled cards, realtime
// events and debug serving.
#include "card/card.hpp"

using namespace quorvel;
using namespace quorvel::card_module;

namespace {

// Raised by create_event for a card without a name attribute, since the name is part of the
// event's wire name.
const char *const CARD_MISSING_NAME = "Card don't have socketio support (missing name) !";
// Raised by create_event when none of the three flags named here is on; one of them is enough.
const char *const CARD_NO_REALTIME =
    "Required socketio support (enable it by use_centrifuge_support, use_socketio_support, use_mitt_support) !";

// ---------------------------------------------------------------------------
// Output dictionary and the small base operations
// ---------------------------------------------------------------------------

nb::object generate(const Call &c) { return base_generate(c[0]); }

// A plain card reaches itself alone. mapping() calls this as a Python method, so a card type that
// overrides children to list nested cards widens the lookups by name and by type, and with them
// fill and parse_all.
nb::object children(const Call &c) {
    nb::list out;
    out.append(c[0]);
    return out;
}

// Nothing to reset in the base; a card type with a value, such as JumpLinkCard, supplies its own.
nb::object clear(const Call &) { return nb::none(); }

nb::object get_supported_events(const Call &) { return nb::list(); }

// Tells a type derived from a finished record from the record itself by looking at the second
// entry of the method resolution order. A class derived from DialogOpenerCard has that record
// there and counts as custom; DialogOpenerCard has Card there, which is built with
// dataclass(false), and does not.
bool is_custom(nb::handle card_type) {
    // PyObject_IsSubclass raises a TypeError for something that is not a class, so such input is
    // answered with false first.
    if (!PyType_Check(card_type.ptr())) return false;
    int sub = PyObject_IsSubclass(card_type.ptr(), global("Card").ptr());
    if (sub < 0) raise_current();
    if (!sub) return false;
    PyObject *mro = ((PyTypeObject *)card_type.ptr())->tp_mro;
    // Entry 0 is the type itself, so a second entry must exist before it is read below.
    if (!mro || PyTuple_GET_SIZE(mro) < 2) return false;
    return PyObject_HasAttrString(PyTuple_GET_ITEM(mro, 1), "__dataclass_fields__");
}

nb::object is_custom_card_type(const Call &c) { return nb::bool_(is_custom(c[1])); }

// ---------------------------------------------------------------------------
// Lookup by name and by custom card type
// ---------------------------------------------------------------------------

// Walk children() of `self` and enter the cards that `take` accepts under `key_of`.
template <typename Take, typename Key>
nb::object mapping(nb::handle self, Take take, Key key_of) {
    nb::object listed = call_method(self, "children");
    nb::dict out;
    for_each(listed, [&](nb::handle card) {
        nb::object key;
        // When two cards give the same key, the later one replaces the earlier. A key that cannot
        // be hashed makes PyDict_SetItem fail, which is why its result goes through check().
        if (take(card, key)) check(PyDict_SetItem(out.ptr(), key_of(card, key).ptr(), card.ptr()));
    });
    return out;
}

// The first function stores the name it finds in the shared key variable and the second returns
// it, so the attribute is read once per card. Cards without a name attribute are left out.
nb::object get_child_mapping(const Call &c) {
    return mapping(
        c[0], [](nb::handle card, nb::object &name) { return (name = get_optional_attr(card, "name")).is_valid(); },
        [](nb::handle, nb::object &name) { return name; });
}

// The test is fetched from the card, so a subclass may override is_custom_card_type. The key is
// the type, so of two nested cards of one type the last listed remains.
nb::object get_child_type_mapping(const Call &c) {
    nb::object test = nb::getattr(c[0], "is_custom_card_type");
    return mapping(
        c[0], [&](nb::handle card, nb::object &) { return truthy(test(nb::handle((PyObject *)Py_TYPE(card.ptr())))); },
        [](nb::handle card, nb::object &) { return nb::borrow((PyObject *)Py_TYPE(card.ptr())); });
}

nb::object get_input_child_mapping(const Call &c) {
    nb::object input_card = global("InputCard");
    return mapping(
        c[0],
        [&](nb::handle card, nb::object &name) {
            name = get_optional_attr(card, "name");
            if (!name.is_valid()) return false;
            // The result has three values: 1 for an input card, 0 for another card and -1 when the
            // test itself raised.
            int r = PyObject_IsInstance(card.ptr(), input_card.ptr());
            if (r < 0) raise_current();
            return r == 1;
        },
        [](nb::handle, nb::object &name) { return name; });
}

nb::object expect_dict(nb::object v) {
    if (!v.is_none() && !PyDict_CheckExact(v.ptr()))
        raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(v.ptr())->tp_name);
    return v;
}

// Both parts come from method calls, so overrides count. The dict union makes a new dictionary in
// which the right side wins on equal keys, here the type mapping. Nothing is stored, so each call
// walks children() again.
nb::object child_loc(const Call &c) {
    nb::object names = call_method(c[0], "get_child_mapping");
    nb::object types = call_method(c[0], "get_child_type_mapping");
    return expect_dict(check(PyNumber_Or(names.ptr(), types.ptr())));
}

// Uses the legacy method, whereas aparse_all_body calls get_input_child_mapping. In Card both
// names are bound to one function, but a subclass that overrides one of them changes one path and
// not the other.
nb::object input_child_loc(const Call &c) { return expect_dict(call_method(c[0], "get_legacy_input_child_mapping")); }

// Tests for the name first, so an unknown name gives None instead of a KeyError.
nb::object lookup(nb::handle loc, nb::handle name) {
    int has = PySequence_Contains(loc.ptr(), name.ptr());
    if (has < 0) raise_current();
    return has ? nb::object(loc[name]) : nb::none();
}

nb::object get_child_by_name(const Call &c) { return lookup(nb::getattr(c[0], "child_loc"), c[1]); }

nb::object get_input_child_by_name(const Call &c) { return lookup(nb::getattr(c[0], "input_child_loc"), c[1]); }

// ---------------------------------------------------------------------------
// Routing of submitted values and outputs
// ---------------------------------------------------------------------------

nb::object set_output(const Call &c) {
    nb::handle self = c[0];
    // Items are stored one by one, so when one raises, those before it stay set. "__class__" is
    // refused by its first two characters, while "_note" with one underscore passes.
    for_each_item(c[1], [&](nb::handle key, nb::handle value) {
        // Outputs are settings of the card; its private and special attributes
        // (__class__, __dict__, ...) are not outputs.
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) >= 2 &&
            PyUnicode_ReadChar(key.ptr(), 0) == '_' && PyUnicode_ReadChar(key.ptr(), 1) == '_')
            raise(PyExc_ValueError, "Cannot set output attribute '%U'", key.ptr());
        check(PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()));
    });
    return nb::none();
}

// The mapping is read once before the loop. A key that no input card carries is dropped: with one
// input card named "qty", {"qty": "3", "x": 1} gives a result with "qty" alone, holding what that
// card's parse returns.
nb::object parse_all(const Call &c) {
    nb::object loc = nb::getattr(c[0], "input_child_loc");
    nb::dict result;
    for_each_item(c[1], [&](nb::handle key, nb::handle value) {
        int has = PySequence_Contains(loc.ptr(), key.ptr());
        if (has < 0) raise_current();
        if (has) result[key] = call_method(loc[key], "parse", value);
    });
    return result;
}

// The awaitable of the named input card's aparse(value), made outside the coroutine body:
// what a body holds across an await must be among its roots, where the cycle collector
// sees it (a card that keeps its pending task would otherwise never be collected).
nb::object aparse_of(nb::handle loc, nb::handle key, nb::handle value) {
    // The owned reference to the card ends with this function, so the coroutine frame is left with
    // the awaitable and not the card.
    nb::object card = check(PyObject_GetItem(loc.ptr(), key.ptr()));
    return call_method(card, "aparse", value);
}

// The parameters are bare handles, which own nothing: aparse_all puts the same objects into the
// roots tuple, and that keeps them alive while the coroutine is suspended.
Coro aparse_all_body(nb::handle self, nb::handle data, nb::handle kept) {
    nb::handle loc = keep(kept, call_method(self, "get_input_child_mapping"));
    nb::handle result = keep(kept, nb::dict());
    PyObject *d = data.ptr();
    // PyDict_Next walks the dictionary by position and gives borrowed references, which is valid
    // as long as the size does not change. The size is noted here because other code may run
    // during an await.
    Py_ssize_t size = PyDict_GET_SIZE(d), pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        // The key is needed again after the await, when the dictionary might have let go of it, so
        // it is put into kept. The value is used before the suspension and stays borrowed.
        nb::handle key = keep(kept, nb::borrow(k));
        int has = PySequence_Contains(loc.ptr(), key.ptr());
        if (has < 0) raise_current();
        if (has) {
            // One value is finished before the next starts, so the cards parse one after another
            // and not at the same time.
            nb::object parsed = co_await await(aparse_of(loc, key, v));
            check(PyDict_SetItem(result.ptr(), key.ptr(), parsed.ptr()));
        }
        // Checked before the next PyDict_Next, whose position is no longer reliable once entries
        // were added or removed during the await.
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    co_return nb::borrow(result);
}

nb::object aparse_all(const Call &c) {
    nb::list kept;
    // kept starts empty but is itself a root, so what the body adds to it later is reachable from
    // the roots as well.
    nb::tuple roots = nb::make_tuple(c[0], c[1], kept);
    return make_coroutine(aparse_all_body(roots[0], roots[1], kept), "aparse_all", "Card.aparse_all", roots);
}

nb::object fill(const Call &c) {
    nb::handle self = c[0], data = c[1];
    bool inplace = c[2].ptr() == Py_True, gen = c[3].ptr() == Py_True;
    // The parameter table gives data no check of its own, unlike parse_all, so the type is tested
    // here before anything is copied or changed.
    if (!PyDict_CheckExact(data.ptr())) raise_arg_type("data", "dict", data);
    nb::object target = inplace ? nb::borrow(self) : call_method(self, "copy");
    // Read from target and not from self: the lookup must reach the cards inside the copy, or the
    // original would be changed.
    nb::object loc = nb::getattr(target, "child_loc");
    for_each_item(data, [&](nb::handle key, nb::handle value) {
        int has = PySequence_Contains(loc.ptr(), key.ptr());
        if (has < 0) raise_current();
        // The value is itself a dictionary of attributes: {"details": {"title": "New"}} sets title
        // on the card named "details". Keys that match no card are ignored.
        if (has) call_method(loc[key], "set_output", value);
    });
    return gen ? call_method(target, "generate") : target;
}

nb::object parse(const Call &c) { return nb::borrow(c[1]); }

// Calls parse by name on the card, so a type that overrides parse alone gets a matching aparse.
Coro aparse_body(nb::handle self, nb::handle data) { co_return call_method(self, "parse", data); }

nb::object aparse(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], c[1]);
    return make_coroutine(aparse_body(roots[0], roots[1]), "aparse", "InputCard.aparse", roots);
}

// ---------------------------------------------------------------------------
// Copies and patches
// ---------------------------------------------------------------------------

nb::object copy(const Call &c) { return deepcopy(c[0]); }

nb::object replaced(const Call &c) {
    nb::handle self = c[0];
    // Card is built with dataclass(false), so a type derived straight from it may lack the fields
    // that dataclasses.replace works with; the test gives an error with the type's name.
    if (!PyObject_HasAttrString((PyObject *)Py_TYPE(self.ptr()), "__dataclass_fields__"))
        raise(PyExc_TypeError, "%S is not a dataclass, cannot call .replace()",
              nb::getattr(nb::handle((PyObject *)Py_TYPE(self.ptr())), "__name__").ptr());
    nb::object replace = import_attr("dataclasses", "replace");
    // replace builds the new card through __init__, so __post_init__ runs again. Fields without a
    // change are handed over as the same objects, unlike in copy, which is deep.
    return check(PyObject_Call(replace.ptr(), nb::make_tuple(self).ptr(), c[1].ptr()));
}

// The argument order sets the direction: the patch turns the first output into the second. For two
// dialog cards that differ just in title, "A" and "B", it holds one replace operation at
// /data/title with the value "B".
nb::object diff(const Call &c) {
    nb::object make_patch = import_attr("jsonpatch", "make_patch");
    nb::object mine = generate_child(c[0]);
    nb::object theirs = call_method(c[1], "generate");
    return make_patch(mine, theirs);
}

nb::object apply_patch(const Call &c) {
    nb::object apply = import_attr("jsonpatch", "apply_patch");
    return apply(generate_child(c[0]), c[1]);
}

// The generate that compilation installs; state: (type name, base output, former generate).
nb::object compiled_generate(const Call &c) {
    nb::handle st = c.state();
    // The positions match the tuple that qorcompile builds; the handles are borrowed from that
    // tuple.
    nb::handle name = PyTuple_GET_ITEM(st.ptr(), 0), base = PyTuple_GET_ITEM(st.ptr(), 1),
               former = PyTuple_GET_ITEM(st.ptr(), 2);
    // former was read from the class, so it is unbound and takes the card as its argument.
    nb::object out = check(PyObject_CallOneArg(former.ptr(), c[0].ptr()));
    // The direction is from the shared base to this card. Since the base was made with a random
    // name, a card whose output holds its name has at least that replacement in its patch.
    nb::object patch = import_attr("jsonpatch", "make_patch")(base, out).attr("patch");
    nb::dict data;
    data["name"] = name;
    data["patch"] = patch;
    nb::dict result;
    result["card"] = "CompiledCard";
    result["data"] = data;
    return result;
}

nb::object qorcompile(const Call &c) {
    nb::handle card_type = c[0];
    // Imported for its effect alone: if jsonpatch is not installed, compilation fails here and not
    // at the first generate.
    nb::module_::import_("jsonpatch");
    if (!is_custom(card_type)) raise(PyExc_RuntimeError, "Compilation can be applied only for custom cards");
    nb::object name = card_type.attr("__name__");
    // __init__ is read from the class, so the signature still lists self; the accepted shape is
    // exactly self and name.
    nb::object params = import_attr("inspect", "signature")(card_type.attr("__init__")).attr("parameters");
    nb::list names = nb::list(params);
    if (names.size() != 2 || !nb::str(names[0]).equal(nb::str("self")) || !nb::str(names[1]).equal(nb::str("name")))
        raise(PyExc_RuntimeError, "Custom card must have no initial arguments except 'name'");
    nb::dict kw;
    kw["name"] = import_attr("uuid", "uuid4")().attr("hex");
    // Taken before generate is replaced below, so it is the full output and not a patch.
    nb::object base = call_method(card_type(**kw), "generate");
    nb::object former = card_type.attr("generate");
    FnDef def{"generate", {Param("self")}, compiled_generate, "Dict[str, Any]"};
    def.state = nb::make_tuple(name, base, former);
    nb::object wrapper = make_function(def, G["__name__"], G);
    import_attr("functools", "update_wrapper")(wrapper, former);
    // Set on this type, so its base classes keep their generate while types derived from it
    // inherit the wrapper.
    nb::setattr(card_type, "generate", wrapper);
    nb::dict ckw;
    ckw["name"] = name;
    ckw["content"] = base;
    // Replaces the None that Card declares. content holds the same base that the patches start
    // from, so applying a card's patch to it gives the full output.
    nb::setattr(card_type, "compiled", global("CardCompilation")(**ckw));
    return nb::borrow(card_type);
}

// ---------------------------------------------------------------------------
// Events and addresses
// ---------------------------------------------------------------------------

nb::object create_event(const Call &c) {
    nb::handle self = c[0], event_name = c[1];
    nb::object data = c[2].is_none() ? nb::object(nb::dict()) : nb::borrow(c[2]);
    if (!get_optional_attr(self, "name").is_valid()) raise(PyExc_RuntimeError, CARD_MISSING_NAME);
    const char *flags[] = {"use_socketio_support", "use_centrifuge_support", "use_mitt_support"};
    nb::object values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = get_optional_attr(self, flags[i]);
        // A card type need not declare the flags; a missing one counts as off.
        if (!values[i].is_valid()) values[i] = nb::bool_(false);
    }
    bool enabled = false;
    for (auto &v : values)
        if (!enabled && truthy(v)) enabled = true;
    if (!enabled) raise(PyExc_RuntimeError, CARD_NO_REALTIME);
    // The event "setModalVisibility" of the card "open-details" becomes
    // "qorsetModalVisibility_open-details".
    nb::str wire = nb::str("qor{}_{}").format(event_name, text_of(nb::getattr(self, "name")));
    return global("SocketIOEvent")(wire, data);
}

// A static method, so index 0 is the address and index 1 the dictionary of keyword arguments. For
// "/items" with q="x y" and page=None it returns "/items?q=x%20y".
nb::object redirect_url(const Call &c) {
    nb::handle to = c[0];
    if (to.is_none()) return nb::none();
    nb::object quote = import_attr("urllib.parse", "quote");
    nb::dict kw;
    kw["safe"] = "";
    nb::list items;
    for (auto [key, value] : nb::borrow<nb::dict>(c[1])) {
        // None means that the parameter is left out; other values such as 0 are written.
        if (value.is_none()) continue;
        // Keys and values are percent-encoded, so a value cannot add or change parameters.
        items.append(nb::str("{}={}").format(quote(key, **kw), quote(text_of(value), **kw)));
    }
    if (items.size() == 0) return nb::borrow(to);
    nb::object query = nb::str("&").attr("join")(items);
    nb::str address = nb::borrow<nb::str>(to);
    // Three cases keep the separators right: "/items" gets "?", "/items?a=1" gets "&", and
    // "/items?a=1&" already ends in one, so with b=2 the last two both give "/items?a=1&b=2".
    if (!truthy(address.attr("__contains__")("?"))) return address + nb::str("?") + query;
    if (truthy(address.attr("endswith")("&"))) return address + query;
    return address + nb::str("&") + query;
}

// ---------------------------------------------------------------------------
// Debug serving
// ---------------------------------------------------------------------------

nb::object debug_page_init(const Call &c) {
    nb::handle st = c.state();  // (card, base page type)
    // The base initialiser is called on the new page directly, with the base type from the state.
    // fields is set afterwards, so a value that the initialiser might store there does not win.
    nb::borrow(PyTuple_GET_ITEM(st.ptr(), 1)).attr("__init__")(c[0]);
    nb::setattr(c[0], "fields", PyTuple_GET_ITEM(st.ptr(), 0));
    return nb::none();
}

nb::object debug(const Call &c) {
    nb::object AsyncPage = import_attr("quorvel.async_page", "AsyncPage");
    nb::object Web = import_attr("quorvel.fastweb", "Web");
    FnDef init{"__init__", {Param("self")}, debug_page_init, "None"};
    // The order, card then base type, is the one debug_page_init reads.
    init.state = nb::make_tuple(c[0], AsyncPage);
    nb::dict ns;
    ns["__module__"] = G["__name__"];
    ns["__qualname__"] = "Card.debug.<locals>.DebugPage";
    ns["__init__"] = make_function(init, G["__name__"], G, "Card.debug.<locals>.DebugPage");
    // Calling type with a name, bases and namespace makes the class as a class statement would;
    // __init__ has to be in the namespace by then.
    nb::object DebugPage = nb::borrow((PyObject *)&PyType_Type)("DebugPage", nb::make_tuple(AsyncPage), ns);
    nb::dict pages;
    pages[""] = DebugPage();
    const char *host = "localhost";
    nb::str frontend = nb::str("http://{}:{}").format(host, 5173);
    // The port 8008 is repeated in run_kw below; the two must agree, or the allowed origin names
    // an address where the application does not run.
    nb::str server = nb::str("http://{}:{}").format(host, 8008);
    nb::dict kw;
    kw["use_socketio_support"] = nb::bool_(c[1].ptr() == Py_True);
    kw["enable_cors"] = true;
    kw["disable_serving"] = true;
    kw["serving_url"] = frontend;
    nb::list origins;
    origins.append(server);
    origins.append(frontend);
    kw["cors_origins"] = origins;
    nb::object app = Web(pages, **kw);
    nb::dict run_kw;
    run_kw["host"] = host;
    run_kw["port"] = 8008;
    run_kw["debug"] = false;
    app.attr("run")(**run_kw);
    return nb::none();
}

}  // namespace

nb::handle quorvel::card_module::G;

QUORVEL_MODULE(card, m) {
    G = m.globals();
    // The handle does not own the dictionary, so this extra reference keeps it alive for the
    // functions that use G.
    G.inc_ref();
    for (const char *mod : {"copy", "dataclasses", "functools", "inspect", "json", "uuid"}) m.import_module(mod);
    require_library("adaptix");
    require_library("agents");
    // Python calls a module's __getattr__ only for names that normal lookup does not find.
    m.function({"__getattr__", {Param("name", "str")}, module_getattr, "Any",
                "Names of the libraries loaded on first use."});
    nb::object DataClassJsonMixin = m.import("dataclasses_json", "DataClassJsonMixin");
    m.import("dataclasses_json", "LetterCase");
    m.import("dataclasses_json", "dataclass_json");
    nb::object JsonSchemaMixin = m.import("dataclasses_jsonschema", "JsonSchemaMixin");
    // create_event fetches SocketIOEvent by name through global(), so the import is needed though
    // its result is dropped.
    m.import("quorvel.hookwire", "SocketIOEvent");

    // The field names are the keyword names that qorcompile passes.
    Record(m, "CardCompilation").add(field("name", "str")).add(field("content", "Dict[str, Any]")).build();
    nb::dict tkw;
    // The bound is given as text, because Card does not exist yet at this point.
    tkw["bound"] = "Card";
    m.set("TCard", m.get("TypeVar")("TCard", **tkw));
    // Has to be set before Card is built, since the default for the model of as_agent is read from
    // the module there.
    m.set("BASE_OPENAI_MODEL", nb::str("gpt-5-codex"));
    nb::list not_agentic;
    for (const char *f : {"pathname", "kwargs", "deps_names", "use_centrifuge_support", "use_socketio_support",
                          "use_mitt_support", "centrifuge_channel"})
        not_agentic.append(f);
    m.set("NOT_AGENTIC_FIELDS", not_agentic);

    const char *D = "Dict[str, Any]";
    // The order of each Param list is the contract with the functions above: c[0] is the first
    // entry, so fill reads inplace as c[2] and generate as c[3], and a var_keyword entry arrives
    // as one dictionary. Moving a parameter means changing the index in its function. The compiled
    // attribute starts as None on the class, and qorcompile replaces it on a compiled type.
    Record(m, "Card")
        .bases({DataClassJsonMixin, JsonSchemaMixin})
        .dataclass(false)
        .camel_case()
        .annotate("compiled", "Optional[CardCompilation]")
        .attr("compiled", nb::none())
        .attr("retort", lazy_retort(m))
        .method({"generate", {Param("self")}, generate, D, "The card output dictionary: its type name and settings."})
        .method({"diff", {Param("self"), Param("other", "Card")}, diff, "Any",
                 "The JSON Patch that turns this card's output into the other's."})
        .method({"apply_patch", {Param("self"), Param("patch", "Any")}, apply_patch, D,
                 "This card's output with the patch applied (the card is not changed)."})
        .method({"children", {Param("self")}, children, "List[Card]", "The cards that lookup by name reaches."})
        .method({"clear", {Param("self")}, clear, "None", "Reset the card's value."})
        .method({"fill",
                 {Param("self"), Param("data", D), Param("inplace", "bool", Check::Bool).def(false),
                  Param("generate", "bool", Check::Bool).def(true)},
                 fill, "Union[Dict[str, Any], Card]",
                 "Hand each value to the card named by its key; return the filled card's output."})
        .async_method({"aparse_all", {Param("self"), Param("data", D, Check::Dict)}, aparse_all, D,
                       "Parse submitted values through the input cards they name, on the event loop."})
        .method({"parse_all", {Param("self"), Param("data", D, Check::Dict)}, parse_all, D,
                 "Parse submitted values through the input cards they name."})
        .method({"set_output", {Param("self"), Param("data", D, Check::Dict)}, set_output, "None",
                 "Store each item of data as an attribute of the card."})
        .method({"get_child_mapping", {Param("self")}, get_child_mapping, "Dict[Any, Card]",
                 "The reachable cards by name."})
        .method({"get_child_type_mapping", {Param("self")}, get_child_type_mapping, "Dict[Type[Card], Card]",
                 "The reachable cards of custom card types by type."})
        .method({"get_input_child_mapping", {Param("self")}, get_input_child_mapping, "Dict[Any, InputCard]",
                 "The reachable input cards by name."})
        .method({"get_legacy_input_child_mapping", {Param("self")}, get_input_child_mapping, "Dict[Any, InputCard]",
                 "The reachable input cards by name."})
        .property({"child_loc", {Param("self")}, child_loc, "Dict[Union[str, Type[Card]], Card]",
                   "The reachable cards by name and by custom card type."})
        .property({"input_child_loc", {Param("self")}, input_child_loc, "Dict[str, InputCard]",
                   "The reachable input cards by name."})
        .method({"get_child_by_name", {Param("self"), Param("name", "str", Check::Str)}, get_child_by_name,
                 "Optional[Card]", "The reachable card of that name, or none."})
        .method({"get_input_child_by_name", {Param("self"), Param("name", "str", Check::Str)},
                 get_input_child_by_name, "Optional[InputCard]", "The reachable input card of that name, or none."})
        .method({"copy", {Param("self")}, copy, "Card", "A deep copy of the card."})
        .method({"replaced", {Param("self"), Param("changes", "Any").var_keyword()}, replaced, "Card",
                 "A new card of the same type with the given fields changed."})
        .method({"get_supported_events", {Param("self")}, get_supported_events, "List[str]",
                 "The names of the events the card announces."})
        .method({"create_event",
                 {Param("self"), Param("event_name", "str", Check::Str), Param("data", D, Check::Dict).def_none()},
                 create_event, "SocketIOEvent", "A realtime event of this card."})
        .classmethod({"is_custom_card_type", {Param("cls"), Param("card_type", "Any")}, is_custom_card_type, "bool",
                      "Whether card_type is a card type whose first base is a record type."})
        .staticmethod({"redirect_url",
                       {Param("to", "Optional[str]", Check::Str).or_none(), Param("query", "Any").var_keyword()},
                       redirect_url, "Optional[str]", "The address with the query parameters appended."})
        .classmethod({"as_agent",
                      {Param("cls"), Param("tools", "Optional[List[Any]]", Check::List).def_none(),
                       Param("mcp_servers", "Optional[List[Any]]", Check::List).def_none(),
                       Param("model", "str", Check::Str).def(m.get("BASE_OPENAI_MODEL")),
                       Param("instructions", "Optional[str]", Check::Str).def_none()},
                      as_agent, "Agent",
                      "An agent whose structured output is this card type (nested cards as sub-tasks)."})
        .method({"as_event_tools",
                 {Param("self"), Param("strict_mode", "bool", Check::Bool).def(false),
                  Param("skip_unschemable", "bool", Check::Bool).def(true)},
                 as_event_tools, "List[Any]", "The card's event builders as tools for an agent."})
        .method({"debug", {Param("self"), Param("use_socketio_support", "bool", Check::Bool).def(true)}, debug,
                 "None", "Serve this card as the only page of a local development application."})
        .build();

    // Built after Card, because m.get needs the finished class. A type that turns submitted values
    // into something else overrides parse, and aparse follows.
    Record(m, "InputCard")
        .bases({m.get("Card")})
        .dataclass(false)
        .method({"parse", {Param("self"), Param("data", "Any")}, parse, "Any",
                 "The value this card makes of a submitted value."})
        .async_method({"aparse", {Param("self"), Param("data", "Any")}, aparse, "Any",
                       "Asynchronous twin of parse."})
        .build();

    // The same type is returned, so qorcompile also works as a class decorator.
    m.function({"qorcompile", {Param("card_type", "Type[TCard]")}, qorcompile, "Type[TCard]",
                "Compile a custom card type: its cards write a JSON Patch against one base output."});
}
