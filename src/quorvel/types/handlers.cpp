// Markers of request-handler parameters (parsed through the named card, or passed raw) and
// the handler's public signature with the request and response in front.
#include "types.hpp"

namespace quorvel::types_module {

namespace {

// The indices follow the parameter order declared for `__init__` below: c[0] is self, c[1] the
// default. Reordering those Params means changing these reads too.
nb::object parsed_init(const Call &c) {
    nb::setattr(c[0], "default", c[1]);
    return nb::none();
}

nb::object raw_init(const Call &c) {
    nb::setattr(c[0], "default", c[1]);
    nb::setattr(c[0], "alias", c[2]);
    return nb::none();
}

// Compares by identity, so a subclass, an Optional[...] or an annotation left as a string does not
// count as declaring the type.
bool annotated_with(nb::handle params, nb::handle type) {
    for (nb::handle p : params)
        if (p.attr("annotation").is(type)) return true;
    return false;
}

nb::object get_rich_signature(const Call &c) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object signature = inspect.attr("signature")(c[0]);
    nb::list params(signature.attr("parameters").attr("values")());
    // A plain function taken from a class still lists self, while a bound method's signature has
    // already dropped it. The size test guards params[0] for a handler without parameters.
    if (params.size() && nb::str(params[0].attr("name")).equal(nb::str("self"))) params.attr("pop")(0);
    nb::object Parameter = inspect.attr("Parameter");
    // Added parameters carry no default and go first, so they can precede the handler's
    // positional-or-keyword parameters, with or without defaults.
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    auto put_front = [&](const char *name, nb::handle annotation) {
        nb::dict kw;
        kw["annotation"] = annotation;
        params.attr("insert")(0, Parameter(name, kind, **kw));
    };
    // Each flag is read before its own insertion, so it reports what the handler itself declared.
    // Response goes in first because every insertion is at index 0: (item) becomes (response,
    // item), then (request, response, item).
    bool has_response = annotated_with(params, global("Response"));
    if (!has_response) put_front("response", global("Response"));
    bool has_request = annotated_with(params, global("Request"));
    if (!has_request) put_front("request", global("Request"));
    nb::dict kw;
    kw["parameters"] = params;
    kw["return_annotation"] = signature.attr("return_annotation");
    // Signature validates the list and raises ValueError on duplicate names, for instance when a
    // handler has a "request" parameter annotated with another type.
    nb::object rich = inspect.attr("Signature")(**kw);
    return nb::make_tuple(rich, nb::bool_(has_request), nb::bool_(has_response));
}

}  // namespace

void declare_handler_markers(Module &m) {
    // Built without an argument, this marker stores Ellipsis as its default, whereas RawQorField
    // stores None.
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

}  // namespace quorvel::types_module
